#include "host_core/builder/tree/build_trees.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_core/builder/tree/mounts.hpp"
#include "host_core/builder/tree/private_files.hpp"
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

// The walk of one tree, one directory at a time from descriptors: down by name from the
// directory above, back up through "..", so that neither the depth of the tree nor the
// length of its paths limits it, and only two descriptors are open at a time.
class TreeWalk {
public:
    TreeWalk(fs::path top, Names names) : top_(std::move(top)), names_(names) {}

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
        return {};
    }

private:
    // Checks the open directory `fd` (named `name` in the one above) and every entry in
    // it, and notes its subdirectories to walk.
    Status enter(int fd, const std::string& name) {
        struct stat info {};
        if (::fstat(fd, &info) != 0) return open_failed(last_error(), where(name));
        // The directory as opened: the same rule as when it was listed in its parent.
        if (auto wrong = files::open_to_others(info, files::Sticky::refused)) {
            return unsafe_entry(where(name), info, *wrong);
        }
        levels_.push_back(Level{name, identity(info), {}});
        const int listed = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (listing == nullptr) {
            const auto ec = last_error();
            if (listed >= 0) ::close(listed);
            return open_failed(ec, where());
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
        ::rewinddir(listing);
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                if (errno != 0) return open_failed(last_error(), where());
                return {};
            }
            const std::string_view entry_name = entry->d_name;
            if (entry_name == "." || entry_name == "..") continue;
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since it was listed: only this user could have removed it.
                if (errno == ENOENT) continue;
                return open_failed(last_error(), where(entry_name));
            }
            if (auto wrong = files::open_to_others(info, files::Sticky::refused)) {
                return unsafe_entry(where(entry_name), info, *wrong);
            }
            if (names_ == Names::one && !S_ISDIR(info.st_mode) && info.st_nlink > 1) {
                return std::unexpected(schema_error::context_error(
                    fmt::format("has {} names", info.st_nlink),
                    fmt::format("unsafe builder file {}", path_text(where(entry_name)))));
            }
            if (S_ISDIR(info.st_mode)) levels_.back().pending.emplace_back(entry_name);
        }
    }

    // The path of an entry of the current directory, for a message only: a deep tree's
    // paths are long.
    fs::path where(std::string_view name = {}) const {
        fs::path path = top_;
        for (std::size_t i = 1; i < levels_.size(); ++i) path /= levels_[i].name;
        if (!name.empty()) path /= name;
        return path;
    }

    fs::path top_;
    Names names_;
    std::vector<Level> levels_;
};

}  // namespace

Status check_tree(const fs::path& work_dir, const fs::path& below, Names names) {
    const fs::path top = work_dir / below;
    struct stat info {};
    if (::lstat(top.c_str(), &info) != 0 && errno == ENOENT) return {};
    auto tree = open_private_dir(work_dir, below, false);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return TreeWalk(top, names).run(std::move(*tree));
}

Status check_build_trees(const BuilderPaths& paths, std::uint32_t cargo_slots) {
    auto mounted = tree_mounts(paths.work_dir);
    if (!mounted) return std::unexpected(std::move(mounted.error()));
    if (*mounted) return schema_error::fail(std::move(**mounted));
    std::vector<std::pair<fs::path, Names>> trees;
    for (std::uint32_t slot = 0; slot < std::max<std::uint32_t>(cargo_slots, 1); ++slot) {
        trees.emplace_back(paths.slot_repo(slot), Names::one);
    }
    // cargo gives each build product a second name inside the target directory.
    trees.emplace_back(paths.target, Names::any);
    trees.emplace_back(paths.build_target(), Names::any);
    for (const auto& [tree, names] : trees) {
        auto checked = check_tree(paths.work_dir, tree.lexically_relative(paths.work_dir), names);
        if (!checked) return checked;
    }
    return {};
}

}  // namespace morvane::host_core::builder
