#include "host_core/builder/tree/mounts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <vector>

#include "host_core/builder/tree/paths.hpp"
#include "host_core/builder/tree/tree_watch.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// The table is read whole; a machine with very many mounts has a table of a few MiB.
constexpr std::size_t MOUNTINFO_BYTES = 64 * 1024 * 1024;

struct Mount {
    std::string device;   // "major:minor"
    fs::path root;        // the directory of the device's file system shown at `point`
    fs::path point;       // where it is shown
};

// A field of the table, with the octal escapes ("\040" for a space) undone.
std::string unescape(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<Mount> parse(std::string_view text) {
    std::vector<Mount> mounts;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // "id parent major:minor root point options ..."
        std::vector<std::string_view> fields;
        while (fields.size() < 5 && !line.empty()) {
            const auto space = line.find(' ');
            fields.push_back(line.substr(0, space));
            line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        }
        if (fields.size() < 5) continue;
        mounts.push_back(Mount{std::string(fields[2]), fs::path(unescape(fields[3])), fs::path(unescape(fields[4]))});
    }
    return mounts;
}

// Whether `path` is `top` or lies below it, both absolute and without links.
bool within(const fs::path& path, const fs::path& top) {
    auto p = path.begin();
    for (auto t = top.begin(); t != top.end(); ++t, ++p) {
        if (t->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *t) return false;
    }
    return true;
}

// Whether `path`, below the work directory `work`, lies in what a remake moved aside,
// which nothing reads or runs any more (tree_watch.hpp).
bool moved_aside(const fs::path& path, const fs::path& work) {
    const fs::path relative = path.lexically_relative(work);
    return !relative.empty() && relative.begin()->native().starts_with(REMOVED_PREFIX);
}

}  // namespace

std::optional<std::string> tree_mount_problem(const fs::path& work_dir, std::string_view mountinfo) {
    const fs::path work = work_dir.lexically_normal();
    const auto mounts = parse(mountinfo);
    // The mount the work directory is shown through: the last one listed with the longest
    // mount point it lies within (a later mount over the same point hides an earlier one).
    const Mount* home = nullptr;
    for (const Mount& mount : mounts) {
        if (within(work, mount.point) &&
            (home == nullptr || std::distance(mount.point.begin(), mount.point.end()) >=
                                    std::distance(home->point.begin(), home->point.end()))) {
            home = &mount;
        }
    }
    for (const Mount& mount : mounts) {
        if (&mount == home) continue;
        if (within(mount.point, work) && mount.point != work && !moved_aside(mount.point, work)) {
            return fmt::format("{} is a mount point", path_text(mount.point));
        }
    }
    if (home == nullptr) return std::nullopt;
    // The work directory inside its file system, and any other mount of that file system
    // that shows a part of the tree or a directory above it.
    const fs::path inside = (home->root / work.lexically_relative(home->point)).lexically_normal();
    for (const Mount& mount : mounts) {
        if (&mount == home || mount.device != home->device) continue;
        if (within(mount.root, inside) && !moved_aside(mount.root, inside)) {
            return fmt::format("{} is mounted at {}", path_text(work / mount.root.lexically_relative(inside)),
                               path_text(mount.point));
        }
        if (within(inside, mount.root)) {
            return fmt::format("{} is mounted at {}", path_text(work),
                               path_text(mount.point / inside.lexically_relative(mount.root)));
        }
    }
    return std::nullopt;
}

Result<std::optional<std::string>> tree_mounts(const fs::path& work_dir) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(work_dir, ec);
    if (ec) return std::optional<std::string>();
    std::ifstream in("/proc/self/mountinfo", std::ios::binary);
    std::string text;
    char buffer[16 * 1024];
    while (in && text.size() < MOUNTINFO_BYTES) {
        in.read(buffer, sizeof buffer);
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad() || text.empty()) return schema_error::fail("read the mount table");
    return tree_mount_problem(resolved, text);
}

bool mounted_here(int dir, int parent) {
    struct statx info {};
    if (::statx(dir, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &info) != 0) return true;
    if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
        return true;
    }
    struct stat above {};
    struct stat self {};
    if (::fstat(parent, &above) != 0 || ::fstat(dir, &self) != 0) return true;
    return above.st_dev != self.st_dev;
}

}  // namespace morvane::host_core::builder
