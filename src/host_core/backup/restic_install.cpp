/*
 * Finds or installs the restic program and hands back the path to run. ensure_restic drives it: an
 * acceptable file at the managed path ends the work at once, and without a pinned archive the bare
 * name "restic" is the answer. Otherwise the archive is downloaded into memory, compared with its
 * digest, written to disk, unpacked to a partial file, made executable and renamed into place.
 * That order matters, because presence at the final name is what later calls take as a finished
 * install. Blocking file work mostly goes through runtime::spawn_blocking, with results passed
 * back as Result values.
 */
#include "host_core/backup/restic_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "host_core/backup/log.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/launch/launch.hpp"
#include "host_core/sha256.hpp"
#include "http_client_factory/http_client.hpp"
#include "runtime/child.hpp"
#include "runtime/fd.hpp"
#include "runtime/runtime.hpp"

#ifndef MORVANE_RESTIC_RELEASE_SITE
// A build may define this itself; it has to be a string literal, since default_release_site
// returns it as a std::string.
#define MORVANE_RESTIC_RELEASE_SITE "https://github.com"
#endif

namespace morvane::host_core::backup {

namespace fs = std::filesystem;
using runtime::Task;

namespace {

// The published digests of the pinned release's archives, as downloaded (compressed).
constexpr std::string_view DARWIN_AMD64_SHA256 = "c38d579622cf602f665234c5a8c315030b6cf70656028fe6dc29a786b60e5f35";
// Both digests belong to RESTIC_VERSION, which also forms the URL: changing the version without
// these makes every download end in the checksum mismatch error.
constexpr std::string_view DARWIN_ARM64_SHA256 = "7be0a144ccc377880f294204aa271d76e4b79554b42a751151d425ce6ebac143";

// The names returned here and by build_arch must match the strings pinned_release compares with;
// "other" matches none of them and so gives no pinned archive.
constexpr std::string_view build_os() {
#if defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    return "other";
#endif
}

constexpr std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "other";
#endif
}

// Whether a restic is installed at `dest`. The daemon may run as root and runs that file,
// so it must be out of other users' reach: reached the way `walk_path` allows, in a
// directory of root or this user that nobody else may write (sticky or not), and a file of
// root or this user that nobody else may write. Anything else there is refused.
Result<bool> installed_restic(const fs::path& dest) {
    const auto untrusted = [&](const files::PathFault& fault) {
        return schema_error::fail(fmt::format("untrusted restic {} ({})", dest.string(),
                                              files::describe_fault(fault, files::errno_message)));
    };
    auto walked = files::walk_path(dest, files::WalkEnd::file);
    if (!walked) {
        const auto kind = walked.error().kind;
        using Kind = files::PathFault::Kind;
        // These three kinds mean that no restic is there yet, so the caller goes on to install
        // one. Any other fault is an error and stops ensure_restic before it downloads or replaces
        // anything.
        if (kind == Kind::missing || kind == Kind::not_directory || kind == Kind::not_regular_file) return false;
        return untrusted(walked.error());
    }
    struct stat dir {}, file {};
    // Both lookups start from the directory descriptor the walk left open, so the file examined is
    // the one in the directory examined, even if the path is renamed meanwhile.
    if (::fstat(walked->dir.get(), &dir) != 0 ||
        ::fstatat(walked->dir.get(), walked->path.filename().c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(schema_error::context_error(std::error_code(errno, std::generic_category()),
                                                           fmt::format("check {}", dest.string())));
    }
    if (auto wrong = files::open_to_others(dir, files::Sticky::refused)) {
        // The path is filled in here so that the error names the directory, not the file, as the
        // part at fault.
        wrong->path = walked->path.parent_path();
        return untrusted(*wrong);
    }
    if (auto wrong = files::open_to_others(file, files::Sticky::refused)) {
        wrong->path = walked->path;
        return untrusted(*wrong);
    }
    return true;
}

// For cleanup on paths that already have an outcome to report: a missing file or a failed removal
// is ignored and does not replace that outcome.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// `bytes` in a file made afresh at `path`, in the private directory restic-bin: from the
// checked directory's descriptor, exclusively and never through a link, whatever an
// earlier attempt left at the name.
Status write_fresh(const fs::path& path, const std::string& bytes) {
    auto dir = files::open_state_dir(path.parent_path());
    if (!dir) return schema_error::fail(files::describe_fault(dir.error(), files::errno_message));
    const std::string name = path.filename().native();
    // The unlink has to come first, since O_EXCL below fails on a name that exists. ENOENT just
    // means no earlier attempt left anything.
    if (::unlinkat(dir->fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        return schema_error::fail(files::errno_message(errno));
    }
    runtime::Fd out(::openat(dir->fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return schema_error::fail(files::errno_message(errno));
    // write may take fewer bytes than offered: with 10 bytes and a first result of 4, the next
    // call starts at offset 4 with 6 left. Empty `bytes` skips the loop and leaves an empty file,
    // which ensure_restic uses to create the partial file.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
        // Interrupted by a signal before anything was written: `done` is unchanged, so the same
        // range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return schema_error::fail(files::errno_message(errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// bunzip2 -c `archive`, its output into `partial` (already created), its errors on ours.
// It needs nothing of the daemon's environment.
Task<Result<runtime::ExitStatus>> unpack(const fs::path& bunzip2, const fs::path& archive, const fs::path& partial) {
    auto check = [bunzip2] { return std::optional(launch::checked_program(bunzip2)); };
    auto looked = co_await runtime::spawn_blocking(std::move(check));
    // A reference into `looked`, which therefore has to stay alive until the program is moved out
    // below.
    auto& program = *looked;
    if (!program) co_return schema_error::fail(program.error().cause);
    std::error_code ec;
    // An absolute path does not depend on the child's working directory, and since it starts with
    // "/" bunzip2 cannot read it as an option.
    const fs::path absolute = fs::absolute(archive, ec);
    if (ec) co_return std::unexpected(schema_error::context_error(ec, "find the restic download"));
    launch::Launch cmd(std::move(*program), {"-c", absolute.string()});
    cmd.in = runtime::Stdio::Null;
    cmd.out = runtime::Stdio::Pipe;
    cmd.err = runtime::Stdio::Inherit;
    auto child = launch::start(cmd);
    if (!child) co_return std::unexpected(std::move(child.error()));
    auto out = child->take_stdout();
    // The output is drained before the wait: a child blocked on a full pipe would never exit. The
    // whole unpacked binary is held in memory here.
    auto unpacked = co_await out->read_to_end();
    if (!unpacked) co_return std::unexpected(std::move(unpacked.error()));
    auto status = co_await child->wait();
    if (!status) co_return std::unexpected(std::move(status.error()));
    // Only a successful exit replaces the empty partial file with the output; after a failed one
    // the output is dropped.
    if (status->success()) {
        auto bytes = std::make_shared<std::string>(std::move(*unpacked));
        auto write = [partial, bytes] { return write_fresh(partial, *bytes); };
        auto written = co_await runtime::spawn_blocking(std::move(write));
        if (!written) co_return std::unexpected(std::move(written.error()));
    }
    // A failing exit is still a value here, not an error. Errors mean that bunzip2 could not be
    // started, read or waited for, or that its output could not be written; the caller words the
    // two cases differently.
    co_return *status;
}

}  // namespace

// Maps build names to archive suffixes: ("macos", "aarch64") gives "darwin_arm64", while ("linux",
// "x86_64") gives nothing.
std::optional<PinnedRelease> pinned_release(std::string_view os, std::string_view arch) {
    if (os != "macos") return std::nullopt;
    if (arch == "x86_64") return PinnedRelease{"darwin_amd64", std::string(DARWIN_AMD64_SHA256)};
    if (arch == "aarch64") return PinnedRelease{"darwin_arm64", std::string(DARWIN_ARM64_SHA256)};
    return std::nullopt;
}

std::optional<PinnedRelease> pinned_release_here() { return pinned_release(build_os(), build_arch()); }

fs::path managed_restic_path(const fs::path& dir) { return dir / fmt::format("restic-{}", RESTIC_VERSION); }

std::string ResticSource::default_release_site() { return MORVANE_RESTIC_RELEASE_SITE; }

std::string ResticSource::url(const PinnedRelease& release) const {
    // Trailing slashes are dropped so the joined URL has a single one: a site "mirror//" gives
    // "mirror/restic/restic/releases/...".
    std::string_view base = site;
    while (base.ends_with('/')) base.remove_suffix(1);
    return fmt::format("{}/restic/restic/releases/download/v{}/restic_{}_{}.bz2", base, RESTIC_VERSION, RESTIC_VERSION,
                       release.platform);
}

runtime::Task<Result<fs::path>> ensure_restic(fs::path dir, ResticSource source) {
    const fs::path dest = managed_restic_path(dir);
    auto check = [dest] { return installed_restic(dest); };
    auto present = co_await runtime::spawn_blocking(std::move(check));
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (*present) co_return dest;
    // Reached only when nothing is installed at `dest`, so a managed file wins even on a platform
    // without a pinned archive.
    if (!source.release) co_return fs::path("restic");
    const PinnedRelease release = *source.release;

    const std::string url = source.url(release);
    MORVANE_INFO("downloading restic for backups", {{"url", url}});
    auto client = http_client_factory::http_client(source.timeout);
    if (!client) co_return std::unexpected(std::move(client.error()));
    http_client_factory::Request request{.method = "GET", .url = url, .headers = {}, .body = {}};
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(schema_error::context_error(response.error(), "download restic"));
    // Other statuses pass on to the digest check, which decides whether their body is the archive.
    if (response->status >= 400 && response->status <= 599) {
        co_return std::unexpected(schema_error::context_error(
            fmt::format("HTTP status {} for url ({})", http_client_factory::status_text(response->status), url),
            "download restic"));
    }
    // Checked before hashing, so that a download cut short is reported as a read failure and not
    // as a checksum mismatch.
    if (response->body_error) {
        co_return std::unexpected(schema_error::context_error(*response->body_error, "read restic download"));
    }
    // Shared with the write job below, so the archive is not copied in memory.
    auto bytes = std::make_shared<std::string>(std::move(response->body));
    // The digest covers the compressed bytes and is compared before anything is written to disk or
    // given to bunzip2. The comparison is textual, so letter case counts.
    if (sha256_hex(*bytes) != release.sha256) {
        co_return schema_error::fail(fmt::format("restic {} download checksum mismatch", release.platform));
    }

    // Made (or checked) as a private directory of this user: the files below are written
    // by path and then run.
    auto create = [dir] { return files::private_state_subdir(dir.parent_path(), dir.filename()); };
    auto created = co_await runtime::spawn_blocking(std::move(create));
    if (!created) co_return std::unexpected(std::move(created.error()));

    // Both working files sit in the directory of `dest`, which keeps the final rename within one
    // directory.
    const fs::path archive = dir / fmt::format(".restic-{}.bz2", RESTIC_VERSION);
    const fs::path partial = dir / fmt::format(".restic-{}.partial", RESTIC_VERSION);
    auto write = [archive, bytes] { return write_fresh(archive, *bytes); };
    auto written = co_await runtime::spawn_blocking(std::move(write));
    if (!written) {
        remove_quietly(archive);
        co_return std::unexpected(schema_error::context_error(written.error(), "write restic download"));
    }
    // Gives up this frame's hold on the archive, which is on disk now, before the unpacked binary
    // is read into memory.
    bytes.reset();

    auto create_partial = [partial] { return write_fresh(partial, {}); };
    if (auto made = co_await runtime::spawn_blocking(std::move(create_partial)); !made) {
        remove_quietly(archive);
        co_return std::unexpected(schema_error::context_error(made.error(), "create restic binary"));
    }

    auto unpacked = co_await unpack(source.bunzip2, archive, partial);
    auto remove_archive = [archive] { remove_quietly(archive); };
    // The archive goes whether or not the unpacking worked; from here only the partial file is
    // left to clean up.
    co_await runtime::spawn_blocking(std::move(remove_archive));
    auto remove_partial = [partial] { remove_quietly(partial); };
    if (!unpacked) {
        co_await runtime::spawn_blocking(std::move(remove_partial));
        co_return std::unexpected(schema_error::context_error(unpacked.error(), "run bunzip2"));
    }
    if (!unpacked->success()) {
        co_await runtime::spawn_blocking(std::move(remove_partial));
        co_return schema_error::fail(fmt::format("bunzip2 restic exited with {}", unpacked->display()));
    }

    // A binary that cannot be made executable or put in place is removed: a later
    // attempt starts from the download again.
    auto install = [partial, dest]() -> Status {
        std::error_code ec;
        // The mode comes before the rename, so `dest` never appears without its execute bits. 0755
        // replaces the 0600 of write_fresh and gives group and others no write access, which
        // installed_restic demands on later calls.
        fs::permissions(partial, fs::perms(0755), fs::perm_options::replace, ec);
        if (ec) {
            remove_quietly(partial);
            return std::unexpected(schema_error::context_error(ec, "mark restic executable"));
        }
        // The rename puts the complete file at `dest` in one step: another process checking that
        // name sees either no new file or the whole one.
        fs::rename(partial, dest, ec);
        if (ec) {
            remove_quietly(partial);
            return std::unexpected(schema_error::context_error(ec, "install restic"));
        }
        return {};
    };
    auto installed = co_await runtime::spawn_blocking(std::move(install));
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return dest;
}

}  // namespace morvane::host_core::backup
