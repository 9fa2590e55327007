#pragma once
// Where a directory lies within its file system, whichever mount it was reached through.
//
// One directory can be visible at several places: a bind mount of a sub-tree shows it
// again somewhere else, and at the root of such a mount ".." leads to the mount point's
// parent, not to the directory's own. The kernel's table of this process's mounts
// (/proc/self/mountinfo) says, for every mount, which file system it shows and from which
// directory of it (its root). A directory's place is then that file system and its path
// from the file system's own root, the same for every mount that shows it:
//
//   mount --bind /data/env-a/ai/empty /tmp/alias
//   place of /tmp/alias  == {"8:1", "/data/env-a/ai/empty"}
//   place of /data/env-a/ai == {"8:1", "/data/env-a/ai"}  -> the first lies within the second
//
// An overlay mount is a file system of its own that shows other directories (its
// layers) merged; the table names them among the overlay's options.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

struct Mount {
    int id = 0;
    std::string device;   // "major:minor" of the file system it shows
    std::string root;     // the directory of that file system it shows, from the file system's root
    std::string point;    // where it is mounted, as this process sees paths
    std::string type;     // the file system's type ("ext4", "overlay"), empty when not given
    std::string options;  // the file system's own options, as the table writes them (escaped)
};

// A directory's file system and its path there ("/" for the file system's root).
struct Place {
    std::string device;
    std::string path;

    bool operator==(const Place&) const = default;
};

// This process's mounts. Failure: "read /proc/self/mountinfo".
Result<std::vector<Mount>> read_mounts();

// The place of the open directory `fd` and the path this process sees it at (`shown`
// names it in errors). Failure: "check {shown}" (a directory that was removed, a mount the
// table does not hold).
struct Located {
    Place place;
    std::string visible;
};
Result<Located> locate(int fd, const std::vector<Mount>& mounts, const std::string& shown);

// True when `inner` is `outer` or lies below it.
bool within(const Place& inner, const Place& outer);

// The places shown by the mounts whose mount point lies below the visible path `visible`
// (for a directory: the other file systems and sub-trees reachable inside it).
std::vector<Place> mounted_below(const std::string& visible, const std::vector<Mount>& mounts);

// One line of /proc/self/mountinfo; nothing when it is not one.
std::optional<Mount> parse_mountinfo_line(std::string_view line);

// The directories an overlay mount is made of (its lower, upper and work directories),
// as given when it was mounted: the kernel keeps the paths as it was given them, so a
// path may be relative to the directory of whoever mounted it. Nothing for a mount of
// another type.
std::vector<std::string> overlay_layers(const Mount& mount);

}  // namespace morvane::host_core::backup
