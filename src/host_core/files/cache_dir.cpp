/*
 * Hands out a cache directory only after walking its whole tree, and replaces a tree that fails.
 * private_cache_dir has the directory made, opens it through its parent's descriptor and lets
 * foreign_entry search it for the first fault. On a fault, put_aside renames the tree and removes
 * what it can, then an empty directory is made under the old name. Both walks go from descriptor
 * to descriptor through for_each_name, so a link put in place of a directory is not followed.
 */
#include "host_core/files/cache_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "host_core/files/replace_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "host_core/path_text.hpp"
#include "runtime/fd.hpp"
#include "text/text.hpp"

namespace morvane::host_core::files {

namespace fs = std::filesystem;

namespace {

// Deeper than any cache the program makes (restic's: four levels).
constexpr int DEPTH_MAX = 16;

// Calls `each` with every name in the open directory `fd` but "." and "..", until it
// returns something.
template <class F>
std::optional<std::string> for_each_name(int fd, F each) {
    // Opening "." gives the listing a read position of its own, and closedir then closes this
    // descriptor, leaving the caller's fd open.
    const int listed = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return errno_message(errno);
    DIR* dir = ::fdopendir(listed);
    if (!dir) {
        // close may overwrite errno, so it is saved first.
        const int err = errno;
        ::close(listed);
        return errno_message(err);
    }
    std::optional<std::string> outcome;
    while (!outcome) {
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) outcome = errno_message(errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        outcome = each(std::string(name));
    }
    ::closedir(dir);
    return outcome;
}

// What in the tree below the directory `fd` (at `where`) is not this user's own, or none.
std::optional<std::string> foreign_entry(int fd, const fs::path& where, int depth) {
    // The first fault ends the walk at every level. An entry that cannot be examined or opened
    // counts as a fault too, so a tree that cannot be fully read is never passed.
    return for_each_name(fd, [&](const std::string& name) -> std::optional<std::string> {
        const fs::path path = where / name;
        struct stat info {};
        if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return fmt::format("{}: {}", path_text(path), errno_message(errno));
        }
        if (info.st_uid != ::geteuid()) return fmt::format("{} is owned by uid {}", path_text(path), info.st_uid);
        if (S_ISLNK(info.st_mode)) return path_text(path) + " is a symbolic link";
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return path_text(path) + " is not a regular file";
        // Mode 0664 fails, since 0664 & 0022 leaves 0020; 0644 leaves 0 and passes.
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return fmt::format("{} can be written by group or others (mode {:04o})", path_text(path),
                               info.st_mode & 07777);
        }
        if (S_ISREG(info.st_mode)) {
            if (info.st_nlink > 1) return fmt::format("{} has {} hard links", path_text(path), info.st_nlink);
            return std::nullopt;
        }
        // Entries of the top have depth 1, so a directory at depth 16 is refused even when empty,
        // while a plain file there still passes.
        if (depth >= DEPTH_MAX) return path_text(path) + " lies too deep";
        runtime::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return fmt::format("{}: {}", path_text(path), errno_message(errno));
        return foreign_entry(sub.get(), path, depth + 1);
    });
}

void remove_tree(int fd, const std::string& name, int depth) {
    // Plain unlinkat removes files and links themselves; EISDIR or EPERM suggests a directory,
    // which the openat below confirms. A directory at depth 17 is left, and its parents then stay
    // because they are not empty.
    if (::unlinkat(fd, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM) || depth > DEPTH_MAX) return;
    runtime::Fd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return;
    // Returning nothing each time keeps the loop going, so one entry that will not go does not
    // spare its siblings.
    for_each_name(sub.get(), [&](const std::string& inner) -> std::optional<std::string> {
        remove_tree(sub.get(), inner, depth + 1);
        return std::nullopt;
    });
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void remove_tree(int dir_fd, const std::string& name) { remove_tree(dir_fd, name, 0); }

Result<std::string> put_aside(int dir_fd, const std::string& name) {
    std::string aside = fmt::format("{}.untrusted-{}", name, text::now_ms());
    if (::renameat(dir_fd, name.c_str(), dir_fd, aside.c_str()) != 0) return schema_error::fail(errno_message(errno));
    // Removal reports nothing, so success here means only that the name is free.
    remove_tree(dir_fd, aside);
    return aside;
}

Result<CacheDir> private_cache_dir(const fs::path& dir, const fs::path& name) {
    auto made = private_state_subdir(dir, name);
    if (!made) return std::unexpected(std::move(made.error()));
    auto state = open_state_dir(made->parent_path());
    if (!state) {
        return std::unexpected(
            schema_error::context_error(describe_fault(state.error(), errno_message), "unsafe state directory " +
                                                                                          path_text(*made)));
    }
    runtime::Fd top(::openat(state->fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) return std::unexpected(schema_error::context_error(errno_message(errno), "open " + path_text(*made)));
    // Only the entries are examined here; the top directory itself is left to
    // private_state_subdir.
    auto foreign = foreign_entry(top.get(), *made, 1);
    if (!foreign) return CacheDir{std::move(*made), std::nullopt};

    if (auto aside = put_aside(state->fd.get(), name.native()); !aside) {
        return std::unexpected(
            schema_error::context_error(aside.error(), fmt::format("could not move {} aside", path_text(*made))));
    }
    auto fresh = private_state_subdir(dir, name);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    return CacheDir{std::move(*fresh), std::move(*foreign)};
}

}  // namespace morvane::host_core::files
