#pragma once
// The directories the daemon keeps its state in: beside the configuration (status.json,
// backups.json, restic-cache/), its data directory and its lock directory. A person may put
// the configuration anywhere, even in a directory every user may write (a sticky one, as
// /tmp is), and the daemon may run as root; what another local user put there must never
// be taken for the daemon's own.
//
// So such a directory is reached the way `walk_path` allows (no directory on the way that
// another user may rename entries in, no link of theirs), belongs to root or this
// process's user, and may be written by group or others only when it is sticky: others
// may add names there, but neither rename nor remove the daemon's. Every file the daemon
// reads or locks there must be its user's own regular file that group and others cannot
// write, in any such directory and at any time: a directory private now may have been open
// to others a minute ago. Lock files, and every file in a shared directory, must give group
// and others no access at all; the daemon writes its files in a shared directory that way.
//
//   auto dir = open_state_dir(config_dir);                    // refusals are PathFaults
//   auto fd = open_state_file(*dir, "dir-803-1234.lock", O_RDWR, true);
//   if (!fd) ... fd.error().cause: "owned by uid 65534", "a symbolic link", ...

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "host_core/files/walk_path.hpp"
#include "runtime/fd.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::files {

struct StateDir {
    runtime::Fd fd;              // the directory, open for reading
    std::filesystem::path path;  // absolute, without links
    bool shared = false;         // sticky, and group or others may add names to it
};

// `dir` (empty: the working directory), walked and held to the rule above. The refusals
// are the walk's faults and `foreign_owner` or `shared` for the directory itself; a
// directory that is not there is `missing`.
std::expected<StateDir, PathFault> open_state_dir(const std::filesystem::path& dir);

// Why a file could not be opened in a state directory, or may not be trusted.
struct StateFileFault {
    std::string cause;       // "owned by uid N", "open to group or others (mode M)", "a
                             // symbolic link", "not a regular file", or the system's text
    bool untrusted = false;  // another user may have put it there (the directory, or the
                             // file, failed the rule above)
    int error = 0;           // the failed call's errno value, when one failed
};

// What a state file is opened for: reading it, or locking it (and so holding it open).
enum class FileUse { read, lock };

// What makes the open file `info` unfit to be read or locked in `dir`, in any state
// directory, shared or not: "not a regular file", "owned by uid N" (any user but this
// process's), and "open to group or others (mode M)" for a file group or others may write,
// or may open at all when it is a lock file or lies in a shared directory. Nothing when it
// passes.
std::optional<StateFileFault> untrusted_state_file(const struct stat& info, const StateDir& dir, FileUse use);

// Opens `name` in `dir` with `flags` (O_RDONLY or O_RDWR), never through a link and
// without waiting on a FIFO, and checks what was opened with `untrusted_state_file` (a
// file opened for writing as a lock file).
// With `create`, a missing file is made, exclusively, with mode 0600.
std::expected<runtime::Fd, StateFileFault> open_state_file(const StateDir& dir, const std::filesystem::path& name,
                                                           int flags, bool create);

// A fault of `open_state_dir` as the cause of a failure on a file in that directory:
// the system's text for a directory that is missing (ENOENT) or could not be followed,
// else `describe_fault`'s sentence, which counts as untrusted.
StateFileFault dir_fault_cause(const PathFault& fault);

// `dir` with its missing ancestors made (with `mode`, less the umask) the way `walk_path`
// makes them: one name at a time from the checked directory above, so that nothing is
// made through a link or directory another user put on the way. Failure: "create {dir}
// ({what is wrong with which directory})".
Status make_directories(const std::filesystem::path& dir, mode_t mode = 0755);

// The directory `name` inside the state directory `dir`, for files the daemon keeps and
// runs or hands to a program it runs (restic's cache, the managed restic): made with mode
// 0700 when missing (`dir` with its missing ancestors first), and refused unless it is a
// directory of this process's user that group and others cannot write, in a state
// directory that passes the rule above. Gives its path without links. Failure: "create
// {path} (...)" or "unsafe state directory {path} (...)".
Result<std::filesystem::path> private_state_subdir(const std::filesystem::path& dir, const std::filesystem::path& name);

}  // namespace morvane::host_core::files
