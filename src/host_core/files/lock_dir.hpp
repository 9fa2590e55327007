#pragma once
// The lock directory: where `run` and `backup` keep the lock files that make
// two processes of the daemon's user wait for each other, or refuse to run beside each
// other, when they share a configuration file, a state directory or a data directory.
//
// Whoever can open a file can lock it, so a lock is never taken on the file or directory
// it guards (which another user may be able to read), nor on a lock file in a directory
// another user may add names to. Each lock file is named by what it guards, its device and
// inode ("dir-{device}-{inode}.lock"), so that every name of that thing meets the same
// lock, and lies in one directory per user, private to that user: made by the daemon
// with mode 0700, reached through no directory or link of another user's, and refused
// when another user owns it or may reach into it. Runs of two different users never meet
// there; what would let another user's run meet root's would let that user hold root's
// locks.
//
// The directory is "{home}/.morvane/host/locks", the home being the daemon's user's in
// the user database, whatever HOME says: two runs of one configuration with different
// HOME values still meet. MORVANE_LOCK_DIR, an absolute path, names a second one (made
// when missing, below a directory that exists) where every lock is taken as well, so that
// a run that sets it still meets one that does not; it is the only one when the home is
// not usable (not there, or the directory cannot be made in it). A lock directory in the
// home that is there but breaks the rule is refused all the same, naming the fix.
//
//   auto dirs = open_lock_dirs();                     // made, checked; one or two
//   auto name = identity_lock_name("dir", info);     // "dir-803-1234.lock"

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "host_core/files/state_dir.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::files {

// The variable that names a lock directory of the user's choice.
inline constexpr std::string_view LOCK_DIR_ENV = "MORVANE_LOCK_DIR";

// The lock directories, open, made when missing: the home's when it is usable, and
// MORVANE_LOCK_DIR's when it is set (once when both are one directory). Failure: "lock
// directory {path} ({what is wrong}): ..." with why it is needed and, unless it is the
// home's that is there but breaks the rule (which MORVANE_LOCK_DIR cannot replace), how to
// choose another.
Result<std::vector<StateDir>> open_lock_dirs();

// The name of the lock file of what `info` describes: "{kind}-{device in hex}-{inode}.lock".
std::string identity_lock_name(std::string_view kind, const struct stat& info);

}  // namespace morvane::host_core::files
