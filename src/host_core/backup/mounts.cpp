/*
 * Finds where an open directory really lies, as a device and a path inside that filesystem, so
 * that two directories can be compared even when bind mounts show them under different names.
 * read_mounts takes a snapshot of the kernel's mount table, and locate matches a descriptor
 * against it to get a Place. within compares two Places, while mounted_below and overlay_layers
 * name the other directories a visible tree draws on. The snapshot should be fresh: a mount made
 * after it was read cannot be located.
 */
#include "host_core/backup/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
        // "\040" gives (0 << 6) | (4 << 3) | 0 = 32, a blank. A backslash without three octal
        // digits after it is copied as it stands. Decoded characters are not scanned again, so
        // "\134040" yields the text "\040" and not a blank.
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
    // The root already ends in a slash, so the boundary test below would look at the "m" of "/mnt"
    // and wrongly refuse it.
    if (prefix == "/") return path.starts_with('/');
    // The character after the prefix must be a slash: "/mnt/ab" starts with "/mnt/a" but does not
    // lie below it.
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

// Gives nullopt for a line without a usable id, root or mount point. In the example below the id
// is 36, the device "98:0", the root "/mnt1" and the point "/mnt/parent". Splitting comes before
// unescaping, as a blank inside a path is still "\040" at that stage.
std::optional<Mount> parse_mountinfo_line(std::string_view line) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw"
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t end = std::min(line.find(' ', at), line.size());
        if (end > at) fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (fields.size() < 5) return std::nullopt;
    Mount mount;
    const auto [end, error] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), mount.id);
    // The number must fill the whole field, so "36x" is refused rather than read as 36.
    if (error != std::errc{} || end != fields[0].data() + fields[0].size()) return std::nullopt;
    mount.device = std::string(fields[2]);
    mount.root = unescape(fields[3]);
    mount.point = unescape(fields[4]);
    // Some mounts have a root that is no path, such as the namespace files of nsfs; they cannot be
    // expressed as a device and a path.
    if (!mount.root.starts_with('/') || !mount.point.starts_with('/')) return std::nullopt;
    // After the optional fields, "-" and then the type, the source and the options.
    const auto separator = std::find(fields.begin() + std::min<std::size_t>(6, fields.size()), fields.end(), "-");
    // Four fields, counting the "-", must remain for separator[1] and separator[3] to exist.
    // Without them the mount is still returned, as its id, device and paths are enough for locate.
    if (separator != fields.end() && fields.end() - separator >= 4) {
        mount.type = unescape(separator[1]);
        // The options stay escaped, because overlay_layers has to split them at commas before it
        // decodes any value.
        mount.options = std::string(separator[3]);
    }
    return mount;
}

// Gives the directories named in an overlay's options, in their order there, without resolving
// them or checking that they exist. Values are escaped twice, by the kernel and by overlayfs, and
// are undone in that order: "/a\134:b:/c" becomes "/a\:b:/c", which splits into "/a:b" and "/c".
std::vector<std::string> overlay_layers(const Mount& mount) {
    if (mount.type != "overlay") return {};
    // overlayfs reads a backslash in lowerdir, upperdir and workdir as making the next
    // character plain, which lets ':' separate the lower directories.
    const auto plain = [](std::string_view text, bool split) {
        std::vector<std::string> parts(1);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) {
                parts.back() += text[++i];
            } else if (split && text[i] == ':') {
                parts.emplace_back();
            } else {
                parts.back() += text[i];
            }
        }
        std::erase_if(parts, [](const std::string& part) { return part.empty(); });  // "::" before data-only layers
        return parts;
    };
    std::vector<std::string> layers;
    std::string_view options = mount.options;
    while (!options.empty()) {
        // Commas and line breaks inside a value come escaped, so a comma ends an option.
        const std::size_t comma = std::min(options.find(','), options.size());
        const std::string_view option = options.substr(0, comma);
        // The last option has no comma after it, so `comma` equals the size; the bound keeps
        // remove_prefix from going past the end.
        options.remove_prefix(std::min(comma + 1, options.size()));
        const std::size_t equals = option.find('=');
        // Flags such as "rw" carry no value and name no directory.
        if (equals == std::string_view::npos) continue;
        const std::string_view key = option.substr(0, equals);
        const std::string value = unescape(option.substr(equals + 1));
        std::vector<std::string> found;
        if (key == "lowerdir") {
            found = plain(value, true);
        } else if (key == "upperdir" || key == "workdir") {
            // Each of these names a single directory, so a colon in it is part of the path.
            found = plain(value, false);
        } else if (key == "lowerdir+" || key == "datadir+") {
            found = {value};  // one path each, taken as it is
        }
        layers.insert(layers.end(), found.begin(), found.end());
    }
    return layers;
}

Result<std::vector<Mount>> read_mounts() {
    std::ifstream in("/proc/self/mountinfo");
    if (!in) return fail_at("read /proc/self/mountinfo", errno);
    std::vector<Mount> mounts;
    std::string line;
    while (std::getline(in, line)) {
        if (auto mount = parse_mountinfo_line(line)) mounts.push_back(std::move(*mount));
    }
    // Lines that do not parse are skipped, but an empty list is an error, so callers do not
    // mistake a failed read for a system without mounts.
    if (in.bad() || mounts.empty()) return schema_error::fail("read /proc/self/mountinfo");
    return mounts;
}

// Takes the mount id from the descriptor and the path from /proc, then translates the path from
// the mount point to the mount's root. `shown` is used only in error messages.
Result<Located> locate(int fd, const std::vector<Mount>& mounts, const std::string& shown) {
    const std::string context = "check " + shown;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID | STATX_NLINK, &sx) != 0) return fail_at(context, errno);
    // The mask tells which fields the kernel filled in; without the mount id there is nothing to
    // match the table with.
    if ((sx.stx_mask & STATX_MNT_ID) == 0) return fail_at(context, ENOTSUP);
    // A directory that was removed has no path any more.
    if (sx.stx_nlink == 0) return fail_at(context, ENOENT);

    // The kernel's own name of the directory, from this process's root.
    const std::string link = fmt::format("/proc/self/fd/{}", fd);
    std::string visible(4097, '\0');
    const ssize_t length = ::readlink(link.c_str(), visible.data(), visible.size());
    if (length < 0) return fail_at(context, errno);
    // readlink cuts a long path without reporting it, so a completely filled buffer is treated as
    // too long; up to 4096 bytes are accepted.
    if (static_cast<std::size_t>(length) >= visible.size()) return fail_at(context, ENAMETOOLONG);
    visible.resize(static_cast<std::size_t>(length));
    if (!visible.starts_with('/')) return fail_at(context, ENOENT);  // outside this process's root

    for (const auto& mount : mounts) {
        if (static_cast<std::uint64_t>(mount.id) != sx.stx_mnt_id) continue;
        // The id matches but the path is not below the mount point, so the table and the path
        // disagree, as after a mount was moved; the search ends in the failure below.
        if (!under(visible, mount.point)) break;
        // With root "/srv/data" mounted at "/mnt/x", the visible "/mnt/x/a" leaves "/a" and
        // becomes "/srv/data/a". A root or point of "/" is handled apart because its slash would
        // otherwise be doubled or lost.
        std::string rest = mount.point == "/" ? visible : visible.substr(mount.point.size());
        std::string path = mount.root == "/" ? std::move(rest) : mount.root + rest;
        // Happens when the directory is the mount point itself and the mount shows its
        // filesystem's root.
        if (path.empty()) path = "/";
        return Located{{mount.device, std::move(path)}, std::move(visible)};
    }
    return schema_error::fail(fmt::format("{} (not found in /proc/self/mountinfo)", context));
}

bool within(const Place& inner, const Place& outer) {
    // Equal places count as within. The device must match too, since the same path can exist on
    // several filesystems.
    return inner.device == outer.device && under(inner.path, outer.path);
}

std::vector<Place> mounted_below(const std::string& visible, const std::vector<Mount>& mounts) {
    std::vector<Place> places;
    for (const auto& mount : mounts) {
        // The mount at `visible` itself is left out, as locate already accounts for it. What is
        // returned is the source of each mount, not its mount point: with "/mnt1" of device 98:0
        // mounted at "/mnt/parent", asking for "/mnt" gives {98:0, "/mnt1"}.
        if (mount.point != visible && under(mount.point, visible)) places.push_back({mount.device, mount.root});
    }
    return places;
}

}  // namespace morvane::host_core::backup
