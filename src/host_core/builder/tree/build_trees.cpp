#include "host_core/builder/tree/build_trees.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_core/builder/tree/mounts.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/target_note.hpp"
#include "host_core/os_error.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

std::unexpected<schema_error::ErrorInfo> unsafe_entry(const fs::path& path, const struct stat& info,
                                                      const files::PathFault& fault) {
    const char* kind = S_ISDIR(info.st_mode) ? "unsafe builder directory" : "unsafe builder file";
    return std::unexpected(schema_error::context_error(fault_text(fault), fmt::format("{} {}", kind, path_text(path))));
}

// One directory of the walk's way down: its name in the directory above, its identity,
// which ".." from below must lead back to, and its subdirectories still to walk.
struct Level {
    std::string name;
    Identity self;
    std::vector<std::string> pending;
};

SeenEntry seen_entry(std::string path, const struct stat& info) {
    return SeenEntry{std::move(path),
                     static_cast<std::uint32_t>(info.st_mode),
                     static_cast<std::uint32_t>(info.st_uid),
                     static_cast<std::uint32_t>(info.st_gid),
                     static_cast<std::uint64_t>(info.st_nlink),
                     static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size),
                     static_cast<std::int64_t>(info.st_mtim.tv_sec),
                     static_cast<std::int64_t>(info.st_mtim.tv_nsec),
                     static_cast<std::int64_t>(info.st_ctim.tv_sec),
                     static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

// The names in the open directory `fd` (not "." and ".."), read from its start.
std::expected<std::vector<std::string>, std::error_code> listing(int fd) {
    const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (dir == nullptr) {
        const auto ec = last_error();
        if (listed >= 0) ::close(listed);
        return std::unexpected(ec);
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
    ::rewinddir(dir);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(last_error());
            return names;
        }
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

// A file with more than one name, as far as the walk has met its names.
struct Named {
    std::uint64_t links = 0;
    std::uint64_t met = 0;
    fs::path first;  // where the walk met it first
};

// The walk of one tree, one directory at a time from descriptors: down by name from the
// directory above, back up through "..", so that neither the depth of the tree nor the
// length of its paths limits it, and only two descriptors are open at a time.
class TreeWalk {
public:
    TreeWalk(fs::path top, Names names, const SeenSink& seen) : top_(std::move(top)), names_(names), seen_(seen) {}

    Status run(UniqueFd tree) {
        UniqueFd current = std::move(tree);
        if (auto read = enter(current.get(), ""); !read) return read;
        while (!levels_.empty()) {
            Level& level = levels_.back();
            if (!level.pending.empty()) {
                const std::string name = std::move(level.pending.back());
                level.pending.pop_back();
                UniqueFd below(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!below) return open_failed(last_error(), where(name));
                current = std::move(below);
                if (auto read = enter(current.get(), name); !read) return read;
                continue;
            }
            const std::string done = level.name;
            levels_.pop_back();
            if (levels_.empty()) break;
            UniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat seen {};
            if (!up || ::fstat(up.get(), &seen) != 0) return open_failed(last_error(), where());
            // Only this user could have moved a directory of the tree meanwhile; the walk
            // never goes on from somewhere else.
            if (identity(seen) != levels_.back().self) {
                return open_failed(std::make_error_code(std::errc::no_such_file_or_directory), where(done));
            }
            current = std::move(up);
        }
        return names_elsewhere();
    }

private:
    // Checks the open directory `fd` (named `name` in the one above) and every entry in
    // it, in the order of their names, and notes its subdirectories to walk.
    Status enter(int fd, const std::string& name) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return open_failed(last_error(), where(name));
        // The directory as opened: the same rule as when it was listed in its parent.
        if (auto wrong = files::open_to_others(info, files::Sticky::refused)) {
            return unsafe_entry(where(name), info, *wrong);
        }
        if (levels_.empty() && seen_) seen_(seen_entry(".", info));
        levels_.push_back(Level{name, identity(info), {}});
        auto names = listing(fd);
        if (!names) return open_failed(names.error(), where());
        std::sort(names->begin(), names->end());
        std::vector<std::string> below;
        for (const auto& entry_name : *names) {
            if (::fstatat(fd, entry_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since it was listed: only this user could have removed it.
                if (errno == ENOENT) continue;
                return open_failed(last_error(), where(entry_name));
            }
            if (auto wrong = files::open_to_others(info, files::Sticky::refused)) {
                return unsafe_entry(where(entry_name), info, *wrong);
            }
            if (seen_) seen_(seen_entry(relative(entry_name), info));
            if (!S_ISDIR(info.st_mode) && info.st_nlink > 1) {
                if (names_ == Names::one) {
                    return std::unexpected(schema_error::context_error(
                        fmt::format("has {} names", info.st_nlink),
                        fmt::format("unsafe builder file {}", path_text(where(entry_name)))));
                }
                auto [named, first] = named_.try_emplace(identity(info));
                if (first) {
                    named->second = Named{static_cast<std::uint64_t>(info.st_nlink), 0, where(entry_name)};
                    met_order_.push_back(identity(info));
                }
                ++named->second.met;
            }
            if (S_ISDIR(info.st_mode)) below.push_back(entry_name);
        }
        // Taken from the back: in the order of their names.
        levels_.back().pending.assign(below.rbegin(), below.rend());
        return {};
    }

    // Once the whole tree is walked: the first file met with a name the walk did not meet.
    Status names_elsewhere() const {
        for (const Identity& id : met_order_) {
            const Named& named = named_.at(id);
            if (named.met < named.links) {
                return std::unexpected(schema_error::context_error(
                    fmt::format("has {} names, {} of them outside {}", named.links, named.links - named.met,
                                path_text(top_)),
                    fmt::format("unsafe builder file {}", path_text(named.first))));
            }
        }
        return {};
    }

    // The path of an entry of the current directory, for a message only: a deep tree's
    // paths are long.
    fs::path where(std::string_view name = {}) const {
        fs::path path = top_;
        for (std::size_t i = 1; i < levels_.size(); ++i) path /= levels_[i].name;
        if (!name.empty()) path /= name;
        return path;
    }

    // The path of an entry of the current directory below the tree.
    std::string relative(std::string_view name) const {
        std::string path;
        for (std::size_t i = 1; i < levels_.size(); ++i) {
            path += levels_[i].name;
            path += '/';
        }
        path += name;
        return path;
    }

    fs::path top_;
    Names names_;
    const SeenSink& seen_;
    std::vector<Level> levels_;
    std::map<Identity, Named> named_;
    std::vector<Identity> met_order_;
};

}  // namespace

std::string seen_text(const SeenEntry& entry) {
    // The path last, whole: nothing in it can pass for another field.
    return fmt::format("{:o} {} {} {} {} {} {}.{:09} {}.{:09} {}\n", entry.mode, entry.uid, entry.gid, entry.links,
                       entry.ino, entry.size, entry.mtime_sec, entry.mtime_nsec, entry.ctime_sec, entry.ctime_nsec,
                       entry.path.size()) +
           entry.path + '\0';
}

Status check_tree(const fs::path& work_dir, const fs::path& below, Names names, const SeenSink& seen) {
    const fs::path top = work_dir / below;
    struct stat info {};
    if (::lstat(top.c_str(), &info) != 0 && errno == ENOENT) return {};
    auto tree = open_private_dir(work_dir, below, false);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return TreeWalk(top, names, seen).run(std::move(*tree));
}

Status check_build_trees(const BuilderPaths& paths, std::uint32_t cargo_slots) {
    auto mounted = tree_mounts(paths.work_dir);
    if (!mounted) return std::unexpected(std::move(mounted.error()));
    if (*mounted) return schema_error::fail(std::move(**mounted));
    std::vector<std::pair<fs::path, Names>> trees;
    for (std::uint32_t slot = 0; slot < std::max<std::uint32_t>(cargo_slots, 1); ++slot) {
        trees.emplace_back(paths.slot_repo(slot), Names::one);
    }
    trees.emplace_back(paths.target, Names::within);
    for (const auto& [tree, names] : trees) {
        auto checked = check_tree(paths.work_dir, tree.lexically_relative(paths.work_dir), names);
        if (!checked) return checked;
    }
    auto digest = target_digest(paths);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return check_target_note(paths, *digest);
}

}  // namespace morvane::host_core::builder
