/*
 * Resolves a path name by name, holding a descriptor of the current directory and refusing to look
 * anything up in one that another user could alter. `walk_path` keeps that descriptor, the
 * link-free route to it and the stack of names still to walk in step: a link's target goes onto
 * the stack and a directory just made goes back on it, so both pass the same checks as the rest.
 * `open_to_others` judges one stat result and leaves the fault's path empty for its caller to fill
 * in; `describe_fault` turns a finished fault into a sentence.
 */
#include "host_core/files/walk_path.hpp"
#include "host_core/os_error.hpp"
#include "text/text.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace morvane::host_core::files {
namespace fs = std::filesystem;
namespace {

using Kind = PathFault::Kind;

// As many links as the kernel follows in one lookup.
constexpr int LINKS_MAX = 40;

bool trusted_owner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// The system call just made failed.
std::unexpected<PathFault> failed(fs::path path) { return path_fault(Kind::system, std::move(path), last_error()); }

// The names of a path after its root, pushed so that the first comes off the back first.
void push_names(std::vector<std::string>& pending, const fs::path& path) {
    // The stack may already hold names: with "c" left and a link to "../b", it becomes "c", "b",
    // "..", so the target is walked in full before "c".
    std::vector<std::string> names;
    for (const auto& name : path.relative_path()) names.push_back(name.native());
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

// Directories on the way are held with O_PATH: looking a name up in one needs only the
// permission to search it, as in the kernel's own lookup.
runtime::Fd open_root() { return runtime::Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

}  // namespace

std::string describe_fault(const PathFault& fault, std::string (*system_text)(int err)) {
    const std::string path = text::from_utf8_lossy(fault.path.native());
    switch (fault.kind) {
        case Kind::foreign_owner: return fmt::format("{} is owned by uid {}", path, fault.uid);
        case Kind::shared: return fmt::format("{} can be written by group or others (mode {:04o})", path, fault.mode);
        case Kind::foreign_link: return fmt::format("{} is a symbolic link owned by uid {}", path, fault.uid);
        case Kind::link: return path + " is a symbolic link";
        case Kind::not_directory: return path + " is not a directory";
        case Kind::not_regular_file: return path + " is not a regular file";
        case Kind::missing: return path + " does not exist";
        case Kind::too_many_links: return path + ": too many levels of symbolic links";
        case Kind::not_created:
        case Kind::system: break;
    }
    return path + ": " + system_text(fault.error.value());
}

std::optional<PathFault> open_to_others(const struct stat& info, Sticky sticky) {
    if (!trusted_owner(info.st_uid)) return PathFault{Kind::foreign_owner, {}, info.st_uid, 0, {}};
    // A link's own mode bits restrict nothing, so only its owner counts. With `Sticky::allowed`, a
    // directory of mode 1777 passes and one of 0775 does not.
    if (!S_ISLNK(info.st_mode) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        !(sticky == Sticky::allowed && (info.st_mode & S_ISVTX) != 0)) {
        return PathFault{Kind::shared, {}, 0, info.st_mode & 07777, {}};
    }
    return std::nullopt;
}

std::expected<WalkedPath, PathFault> walk_path(const fs::path& path, WalkEnd end, bool create, mode_t create_mode,
                                               Sticky sticky) {
    // Made absolute without folding "..": after a link, ".." has to mean the parent of the
    // directory really reached.
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return path_fault(Kind::system, path, ec);
    runtime::Fd current = open_root();
    if (!current) return failed("/");
    // The directories walked through, from "/" to the current one; ".." goes back one.
    std::vector<fs::path> route{"/"};
    std::vector<std::string> pending;  // the names still to walk, the next one last
    push_names(pending, absolute);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".") continue;
        // Checked on the held descriptor before the next name is looked up, even "..". The
        // directory a walk ends in is not judged here; `open_state_dir` does that itself.
        struct stat info {};
        if (::fstat(current.get(), &info) != 0) return failed(route.back());
        if (auto wrong = open_to_others(info, sticky)) {
            wrong->path = route.back();
            return std::unexpected(std::move(*wrong));
        }
        if (name == "..") {
            if (route.size() == 1) continue;
            runtime::Fd up(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!up) return failed(route.back());
            current = std::move(up);
            route.pop_back();
            continue;
        }
        const fs::path here = route.back() / name;
        if (::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return failed(here);
            if (!create) return path_fault(Kind::missing, here, last_error());
            // EEXIST means someone else made the name first. Either way it goes back on the stack,
            // to be examined like a name that was already there.
            if (::mkdirat(current.get(), name.c_str(), create_mode) != 0 && errno != EEXIST) {
                return path_fault(Kind::not_created, here, last_error());
            }
            pending.push_back(name);
            continue;
        }
        if (S_ISLNK(info.st_mode)) {
            // Whoever owns a link in a sticky directory may replace it.
            if (!trusted_owner(info.st_uid)) {
                return std::unexpected(PathFault{Kind::foreign_link, here, info.st_uid, 0, {}});
            }
            // Counted over the whole walk, so a loop of links ends at the 41st.
            if (++links > LINKS_MAX) return path_fault(Kind::too_many_links, here, {ELOOP, std::generic_category()});
            std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
            const ssize_t length = ::readlinkat(current.get(), name.c_str(), target.data(), target.size());
            if (length < 0) return failed(here);
            // `readlinkat` adds no terminator, so the returned length marks the target's end.
            target.resize(static_cast<std::size_t>(length));
            // A relative target goes on from the directory that holds the link, which is still
            // `current`.
            if (fs::path(target).is_absolute()) {
                current = open_root();
                if (!current) return failed("/");
                route.resize(1);
            }
            push_names(pending, target);
            continue;
        }
        // The descriptor returned is the parent directory's, so callers open or stat the last name
        // in it themselves.
        if (end != WalkEnd::directory && pending.empty() && !S_ISDIR(info.st_mode)) {
            if (end == WalkEnd::file && !S_ISREG(info.st_mode)) return path_fault(Kind::not_regular_file, here);
            return WalkedPath{std::move(current), here};
        }
        if (end == WalkEnd::file && pending.empty()) return path_fault(Kind::not_regular_file, here);
        // A name swapped for a link since the `fstatat` is not followed.
        runtime::Fd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (errno == ENOTDIR) return path_fault(Kind::not_directory, here);
            if (errno == ELOOP) return path_fault(Kind::link, here);
            return failed(here);
        }
        current = std::move(next);
        route.push_back(here);
    }
    // Reached when the path leads to a directory, as "/", "/etc/" or "/etc/.." do.
    if (end != WalkEnd::directory) return path_fault(Kind::not_regular_file, route.back());
    // An O_PATH descriptor cannot be read or synced; opening "." gives a readable one of the same
    // directory, without walking the path again.
    runtime::Fd dir(::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed(route.back());
    return WalkedPath{std::move(dir), route.back()};
}

}  // namespace morvane::host_core::files
