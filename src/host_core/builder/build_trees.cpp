#include "host_core/builder/build_trees.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_core/builder/private_files.hpp"
#include "host_core/os_error.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

std::unexpected<schema_error::ErrorInfo> unsafe_entry(const fs::path& path, const struct stat& info,
                                                      const files::PathFault& fault) {
    const char* kind = S_ISDIR(info.st_mode) ? "unsafe builder directory" : "unsafe builder file";
    return std::unexpected(schema_error::context_error(fault_text(fault), fmt::format("{} {}", kind, path_text(path))));
}

std::unexpected<schema_error::ErrorInfo> open_failed(std::error_code ec, const fs::path& dir) {
    return std::unexpected(schema_error::context_error(ec, fmt::format("open builder directory {}", path_text(dir))));
}

// A directory below the open tree, reached by its path from there with no link on the
// way and nothing outside the tree: one descriptor at a time, however deep the tree.
int open_beneath(int tree, const std::string& relative) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, tree, relative.c_str(), &how, sizeof how));
}

}  // namespace

Status check_tree(const fs::path& work_dir, const fs::path& below) {
    const fs::path top = work_dir / below;
    struct stat info {};
    if (::lstat(top.c_str(), &info) != 0 && errno == ENOENT) return {};
    auto tree = open_private_dir(work_dir, below, false);
    if (!tree) return std::unexpected(std::move(tree.error()));

    // Directories still to read, by their path inside the tree ("" for the tree itself).
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string relative = std::move(pending.back());
        pending.pop_back();
        // A path for a message, made only then: a deep tree's paths are long.
        const auto where = [&](std::string_view name = {}) {
            fs::path path = relative.empty() ? top : top / relative;
            if (!name.empty()) path /= name;
            return path;
        };
        const int fd =
            relative.empty() ? ::fcntl(tree->get(), F_DUPFD_CLOEXEC, 0) : open_beneath(tree->get(), relative);
        if (fd < 0) return open_failed(last_error(), where());
        DIR* listing = ::fdopendir(fd);
        if (listing == nullptr) {
            const auto ec = last_error();
            ::close(fd);
            return open_failed(ec, where());
        }
        const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
        // The directory as opened: the same rule as when it was listed in its parent.
        if (::fstat(fd, &info) != 0) return open_failed(last_error(), where());
        if (auto wrong = files::open_to_others(info, files::Sticky::refused)) {
            return unsafe_entry(where(), info, *wrong);
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (entry == nullptr) {
                if (errno != 0) return open_failed(last_error(), where());
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since it was listed: only this user could have removed it.
                if (errno == ENOENT) continue;
                return open_failed(last_error(), where(name));
            }
            if (auto wrong = files::open_to_others(info, files::Sticky::refused)) {
                return unsafe_entry(where(name), info, *wrong);
            }
            if (S_ISDIR(info.st_mode)) {
                pending.push_back(relative.empty() ? std::string(name) : fmt::format("{}/{}", relative, name));
            }
        }
    }
    return {};
}

Status check_build_trees(const BuilderPaths& paths, std::uint32_t cargo_slots) {
    std::vector<fs::path> trees;
    for (std::uint32_t slot = 0; slot < std::max<std::uint32_t>(cargo_slots, 1); ++slot) {
        trees.push_back(paths.slot_repo(slot));
    }
    trees.push_back(paths.target);
    trees.push_back(paths.build_target());
    for (const auto& tree : trees) {
        auto checked = check_tree(paths.work_dir, tree.lexically_relative(paths.work_dir));
        if (!checked) return checked;
    }
    return {};
}

}  // namespace morvane::host_core::builder
