#include "host_core/backup/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace morvane::host_core::backup {

namespace {

std::unexpected<ErrorInfo> fail_at(const std::string& context, int error) {
    return std::unexpected(schema_error::context_error(std::error_code(error, std::generic_category()), context));
}

// The kernel writes a blank, tab, line feed and backslash in a path as "\" and three
// octal digits.
std::string unescape(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
            if (octal(i + 1) && octal(i + 2) && octal(i + 3)) {
                out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// True when `path` is `prefix` or lies below it; both absolute.
bool under(std::string_view path, std::string_view prefix) {
    if (prefix == "/") return path.starts_with('/');
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

std::optional<Mount> parse_mountinfo_line(std::string_view line) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw"
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size() && fields.size() < 5) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 5) return std::nullopt;
    Mount mount;
    const auto [end, error] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), mount.id);
    if (error != std::errc{} || end != fields[0].data() + fields[0].size()) return std::nullopt;
    mount.device = std::string(fields[2]);
    mount.root = unescape(fields[3]);
    mount.point = unescape(fields[4]);
    if (!mount.root.starts_with('/') || !mount.point.starts_with('/')) return std::nullopt;
    return mount;
}

Result<std::vector<Mount>> read_mounts() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return fail_at("read /proc/self/mountinfo", errno);
    std::vector<Mount> mounts;
    std::string line;
    while (std::getline(in, line)) {
        if (auto mount = parse_mountinfo_line(line)) mounts.push_back(std::move(*mount));
    }
    if (in.bad() || mounts.empty()) return schema_error::fail("read /proc/self/mountinfo");
    return mounts;
}

Result<Located> locate(int fd, const std::vector<Mount>& mounts, const std::string& shown) {
    const std::string context = "check " + shown;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_NLINK, &sx) != 0) return fail_at(context, errno);
    if ((sx.stx_mask & STATX_MNT_ID) == 0) return fail_at(context, ENOTSUP);
    // A directory that was removed has no path any more.
    if (sx.stx_nlink == 0) return fail_at(context, ENOENT);

    // The kernel's own name of the directory, from this process's root.
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    std::string visible(4097, '\0');
    const ssize_t length = ::readlink(link.c_str(), visible.data(), visible.size());
    if (length < 0) return fail_at(context, errno);
    if (static_cast<std::size_t>(length) >= visible.size()) return fail_at(context, ENAMETOOLONG);
    visible.resize(static_cast<std::size_t>(length));
    if (!visible.starts_with('/')) return fail_at(context, ENOENT);  // outside this process's root

    for (const auto& mount : mounts) {
        if (static_cast<std::uint64_t>(mount.id) != sx.stx_mnt_id) continue;
        if (!under(visible, mount.point)) break;
        std::string rest = mount.point == "/" ? visible : visible.substr(mount.point.size());
        std::string path = mount.root == "/" ? std::move(rest) : mount.root + rest;
        if (path.empty()) path = "/";
        return Located{{mount.device, std::move(path)}, std::move(visible)};
    }
    return schema_error::fail(fmt::format("{} (not found in /proc/self/mountinfo)", context));
}

bool within(const Place& inner, const Place& outer) {
    return inner.device == outer.device && under(inner.path, outer.path);
}

std::vector<Place> mounted_below(const std::string& visible, const std::vector<Mount>& mounts) {
    std::vector<Place> places;
    for (const auto& mount : mounts) {
        if (mount.point != visible && under(mount.point, visible)) places.push_back({mount.device, mount.root});
    }
    return places;
}

}  // namespace morvane::host_core::backup
