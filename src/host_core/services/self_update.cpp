#include "host_core/services/self_update.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "text/text.hpp"

namespace morvane::host_core::services {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

}  // namespace

std::optional<fs::path> UpdateCheck::pending(const fs::path& running_exe, const fs::path& staged) {
    std::error_code ec;
    auto status = fs::status(staged, ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto len = fs::file_size(staged, ec);
    if (ec) return std::nullopt;
    auto mtime = fs::last_write_time(staged, ec);
    if (ec) return std::nullopt;
    if (seen_mtime == mtime && seen_len == len) return std::nullopt;
    seen_mtime = mtime;
    seen_len = len;

    auto staged_bytes = read_all(staged);
    auto running_bytes = read_all(running_exe);
    if (!staged_bytes || !running_bytes || staged_bytes->empty() || *staged_bytes == *running_bytes) {
        return std::nullopt;
    }
    return staged;
}

namespace self_update {

bool replaceable(const fs::path& running_exe) {
    auto text = morvane::text::from_utf8_lossy(running_exe.native());
    return text.find(".app/Contents/") == std::string::npos && text.find("/target/") == std::string::npos;
}

Status install(const fs::path& running_exe, const fs::path& staged) {
    auto name = running_exe.has_filename() ? morvane::text::from_utf8_lossy(running_exe.filename().native())
                                           : std::string("morvane-hostd");
    auto update = running_exe.parent_path() / fmt::format(".{}.update", name);
    std::error_code ec;
    fs::copy_file(staged, update, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, "copy the new morvane-hostd"));
    fs::permissions(update, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, "mark the new morvane-hostd executable"));
    fs::rename(update, running_exe, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, "install the new morvane-hostd"));
    return {};
}

}  // namespace self_update

}  // namespace morvane::host_core::services
