#pragma once
// A cache directory the daemon hands to a program it runs (restic's), which writes into
// every directory of it and trusts what it finds there. The directory may have been open
// to other users once (a `chmod -R 0777` a minute ago): a link they left inside would
// steer the program's writes, as the daemon's user, wherever it points, and a file they
// left would be read as the program's own. So the whole tree is checked each time it is
// handed out, not only its top, and one that fails is made afresh.
//
//   auto cache = private_cache_dir(state_dir, "restic-cache");   // its path, without links
//   if (cache && cache->renewed) ... log cache->renewed_because

#include <filesystem>
#include <optional>
#include <string>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::files {

struct CacheDir {
    std::filesystem::path path;                   // absolute, without links
    std::optional<std::string> renewed_because;   // set when the old tree was put away, and why
};

// The directory `name` in the state directory `dir`, as `private_state_subdir` gives it,
// with everything in it this user's own: directories and regular files only (no link,
// FIFO, socket or device), none writable by group or others, no file with a second hard
// link. A tree that fails is renamed to "{name}.untrusted-{ms}", removed as far as it can
// be (never through a link), and the directory made anew, empty. Failures: those of
// `private_state_subdir`, "could not move {path} aside (...)".
Result<CacheDir> private_cache_dir(const std::filesystem::path& dir, const std::filesystem::path& name);

// Removes `name` in the open directory `dir_fd` and all below it as far as it can, never
// through a link: a link is removed, not followed.
void remove_tree(int dir_fd, const std::string& name);

// Renames `name` in the open directory `dir_fd` to "{name}.untrusted-{ms}", out of the way
// of whatever is made at `name` next, then removes it as remove_tree does. A tree deeper
// than the removal goes stays in part under that name, which nothing reads. Returns the
// new name; failure: the rename's system text.
Result<std::string> put_aside(int dir_fd, const std::string& name);

}  // namespace morvane::host_core::files
