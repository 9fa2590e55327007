/*
 * Puts a freshly built binary in place together with a record of its SHA-256, and later opens the
 * pair for use. Staging copies to a side name, writes the digest and then renames. Opening goes
 * through a descriptor of the private directory, and a binary without a well-formed record is
 * refused. The caller gets the path, the open file and the recorded digest.
 */
#include "host_core/builder/staged_hostd.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>

#include "host_core/builder/private_files.hpp"
#include "host_core/builder/strings.hpp"
#include "host_core/builder/tunnel.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t SHA256_HEX_DIGITS = 64;

// Exactly 64 lowercase digits pass; uppercase ones are refused.
bool is_sha256_hex(std::string_view text) {
    return text.size() == SHA256_HEX_DIGITS &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Status stage_hostd(const fs::path& built, const BuilderPaths& paths) {
    const fs::path staged = paths.staged_hostd();
    fs::path next = staged;
    // The side name is in the same directory, so the rename replaces the staged binary in one step
    // and a failed copy leaves the old one in place.
    next += ".new";
    auto digest = copy_fresh(built, next, "stage built morvane-hostd");
    if (!digest) return std::unexpected(std::move(digest.error()));
    // The digest is recorded before the rename, so the new binary does not appear beside an older
    // record. A stop between the two steps leaves the old binary with the new digest.
    if (auto recorded = write_if_changed(paths.staged_hostd_digest(), *digest + "\n"); !recorded) return recorded;
    std::error_code ec;
    fs::rename(next, staged, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, "stage morvane-hostd"));
    return {};
}

Result<StagedHostd> open_staged_hostd(const BuilderPaths& paths) {
    const fs::path staged = paths.staged_hostd();
    const fs::path record = paths.staged_hostd_digest();
    // Both files are opened relative to this one descriptor, so they come from the same directory
    // even if its path is changed in between.
    auto bin = open_private_dir(paths.work_dir, staged.parent_path().lexically_relative(paths.work_dir), false);
    if (!bin) return std::unexpected(std::move(bin.error()));

    const std::string untrusted = fmt::format("untrusted staged morvane-hostd {}", path_text(staged));
    auto file = open_own_file(bin->get(), staged.filename());
    if (!file) {
        // A nonzero error number means that the system could not open the file; zero means that it
        // was refused for another reason, which is reported as untrusted.
        if (file.error().error != 0) {
            return std::unexpected(schema_error::context_error(
                file.error().what, fmt::format("open the staged morvane-hostd {}", path_text(staged))));
        }
        return std::unexpected(schema_error::context_error(file.error().what, untrusted));
    }
    auto recorded = open_own_file(bin->get(), record.filename());
    if (!recorded) {
        if (recorded.error().error == ENOENT) {
            return std::unexpected(schema_error::context_error("no record that this daemon's build staged it", untrusted));
        }
        return std::unexpected(schema_error::context_error(
            fmt::format("its build record {}: {}", path_text(record), recorded.error().what), untrusted));
    }
    // A proper record takes 65 bytes, 64 digits and a newline. The spare room lets overlong text
    // show up and fail the length check, as an empty or failed read does too.
    char buffer[2 * SHA256_HEX_DIGITS];
    const ssize_t n = ::read(recorded->get(), buffer, sizeof buffer);
    const std::string_view sha256 =
        n > 0 ? trim_whitespace(std::string_view(buffer, static_cast<std::size_t>(n))) : std::string_view();
    if (!is_sha256_hex(sha256)) {
        return std::unexpected(schema_error::context_error(
            fmt::format("its build record {}: not a SHA-256", path_text(record)), untrusted));
    }
    // The digest is the recorded one; the file's bytes are not hashed here.
    return StagedHostd{staged, std::move(*file), std::string(sha256)};
}

}  // namespace morvane::host_core::builder
