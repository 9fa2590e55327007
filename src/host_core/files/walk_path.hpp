#pragma once
// Following a path the way the kernel resolves it, one name at a time from "/", for a
// daemon that may run as root and must not be steered by another local user: each
// directory on the way is checked before a name inside it is looked up, and each link
// before it is followed. Whoever may rename an entry in a directory on the way, or own a
// link there, could otherwise swap what the path means between the check and the use.
// The walk holds one descriptor of the directory it stands in, so nothing is looked up
// by path twice; ".." goes back physically, as the kernel takes it.
//
//   auto dir = walk_path(work_dir, WalkEnd::directory, true);   // made 0700 where missing
//   auto file = walk_path(linked_config, WalkEnd::file);         // file->path: no links left
//
// Failures are values naming the path and what is wrong with it; each caller words them.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/fd.hpp"

namespace morvane::host_core::files {

// What makes a path untrustworthy, or why it could not be followed.
struct PathFault {
    enum class Kind {
        foreign_owner,     // owned by `uid`, neither root nor this process's user
        shared,            // writable by group or others (permission bits `mode`)
        foreign_link,      // a symbolic link owned by `uid`, neither root nor this process's user
        link,              // a symbolic link where a directory was just seen (swapped meanwhile)
        not_directory,     // a name on the way that is not a directory
        not_regular_file,  // what a file's walk ends on is not a regular file
        missing,           // `error` ENOENT
        too_many_links,    // more links than the kernel follows in one lookup; `error` ELOOP
        not_created,       // a missing directory that could not be made; `error`
        system,            // a system call failed; `error`
    };
    Kind kind = Kind::system;
    std::filesystem::path path;
    uid_t uid = 0;
    mode_t mode = 0;
    std::error_code error;
};

// A refusal of `path` for `kind`, with the system's `error` where one caused it.
inline std::unexpected<PathFault> path_fault(PathFault::Kind kind, std::filesystem::path path,
                                             std::error_code error = {}) {
    return std::unexpected(PathFault{kind, std::move(path), 0, 0, error});
}

// The fault as a sentence naming its path: "{path} is owned by uid N", "{path} can be
// written by group or others (mode M)", "{path} is a symbolic link owned by uid N",
// "{path} is a symbolic link", "{path} is not a directory", "{path} is not a regular
// file", "{path} does not exist", "{path}: too many levels of symbolic links", or
// "{path}: " and `system_text` of the failed call's errno value.
std::string describe_fault(const PathFault& fault, std::string (*system_text)(int err));

// Whether an entry's own sticky bit lets group and others write in it.
enum class Sticky { allowed, refused };

// What lets users other than root and this process's user change an entry, or for a
// directory the names in it; absent when nothing does. Its owner must be root or this
// user, and group and others may not write it, but in a sticky directory when `sticky`
// allows (others may add names there, as in /tmp, but neither rename nor remove ours). A
// link's own mode means nothing. The fault's `path` is left for the caller to fill.
std::optional<PathFault> open_to_others(const struct stat& info, Sticky sticky);

// What a walk ends on: the directory the path names, the regular file it names, or
// whatever else it names but a link (a socket, say).
enum class WalkEnd { directory, file, entry };

struct WalkedPath {
    // The directory the path names, open for reading; for a file or another entry, the
    // directory holding it, open for looking names up in (O_PATH).
    runtime::Fd dir;
    // The path walked to, absolute and without links.
    std::filesystem::path path;
};

// Follows `path` (made absolute against the working directory) as described above: every
// directory on the way must pass `open_to_others` (sticky ones allowed unless `sticky`
// refuses them: a tool run below may read a name another user added there), every link
// on the way be owned by root or this process's user, and at most 40 links be followed.
// What the walk ends on is left to the caller's own rule, as is a stricter one for a
// file's own directory. With `create` (for a directory), a missing directory is made with
// `create_mode` (less the process's umask) and walked into, one name at a time from the
// checked directory above it: a link or directory another user put on the way is refused
// before anything is made through it.
std::expected<WalkedPath, PathFault> walk_path(const std::filesystem::path& path, WalkEnd end, bool create = false,
                                               mode_t create_mode = 0700, Sticky sticky = Sticky::allowed);

}  // namespace morvane::host_core::files
