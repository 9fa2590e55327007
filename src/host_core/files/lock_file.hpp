#pragma once
// Lock files: empty files locked by the processes of the daemon that share what they
// guard. A lock belongs to an open descriptor or to a process and ends with it, however
// the process ends, so nothing is ever left to clean up. The daemon keeps them in its
// lock directory, private to its user (files/lock_dir.hpp).
//
//   auto held = lock_exclusive(locks / "backups-803-1234.lock", std::chrono::seconds(60));
//   ... read, change and replace backups.json ...      // the lock ends with `held`
//
//   auto run = lock_for_process(locks / "dir-803-1234.lock");
//   if (auto* other = std::get_if<LockHolder>(&*run)) ... // refused: another process has it
//
// The directory is held to the rule of state_dir.hpp all the same, and the lock file is
// opened the way state files are read: a link at its name is not followed, anything but a
// regular file there is refused (a FIFO is opened without waiting for a writer, then
// refused), and a file that is not this user's own with no access for group and others is
// refused too, never locked: whoever may open it may hold the lock. In a directory of this
// user's closed to everyone else (the lock directory), such an entry can only have been
// put there while it was open: it is moved aside instead ("{name}.untrusted-{ms}") and
// removed as far as it can be (a link or a directory is removed, never followed), with a
// warning, and the lock file made afresh; a descriptor opened before refers to the moved
// file and holds nothing. Other entries of the directory are left alone: nothing reads them. A missing lock file is created
// with mode 0600, so that no other user can open it, let alone take the lock.
//
// Failures read "lock {path}" with the cause: the failed system call's text, "a symbolic
// link", "not a regular file", "owned by uid N", "open to group or others (mode M)", what
// is wrong with the directory ("{directory} is owned by uid N", ...), or for
// `lock_exclusive` "held by another process for {n} seconds".

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

#include "host_core/files/state_dir.hpp"
#include "runtime/fd.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::files {

// The lock file at `path`, open for reading and writing, checked as above; created when
// missing.
Result<runtime::Fd> open_lock_file(const std::filesystem::path& path);
// The same for the lock file `name` in a state directory already open.
Result<runtime::Fd> open_lock_file(const StateDir& dir, const std::filesystem::path& name);

// An exclusive lock on the open lock file, shared with every descriptor of that file in
// this and other processes; it ends when the descriptor is closed. Waits up to `wait` for
// a holder to let go (a blocking call: the blocking pool's), and no longer once `stop` is
// requested: "lock {path}" around "stopped while held by another process".
Result<runtime::Fd> lock_exclusive(const std::filesystem::path& path, std::chrono::seconds wait,
                                   std::stop_token stop = {});

// A shared lock on the open lock file, as lock_exclusive: any number of descriptors hold one
// together, and none of them while one holds the exclusive lock.
Result<runtime::Fd> lock_shared(const std::filesystem::path& path, std::chrono::seconds wait,
                                std::stop_token stop = {});
// Turns the lock `fd` holds (of the lock file at `path`, for the failures) into the
// exclusive lock, without waiting: false when another descriptor holds a lock on the file.
// The system lets go of the lock `fd` held before it tries, so a refused descriptor holds
// none.
Result<bool> try_exclusive(const runtime::Fd& fd, const std::filesystem::path& path);

// The process that holds a lock `lock_for_process` or `lock_all_for_process` could not
// take; `pid` is 0 when the system does not tell (a holder in another PID namespace).
// `index` is the position of the refused file in what `lock_all_for_process` was given.
struct LockHolder {
    pid_t pid = 0;
    std::size_t index = 0;
};

// A lock of this process on the whole lock file, taken at once or not at all; it ends
// when the process ends or the descriptor is closed (no other descriptor of this file may
// be opened and closed meanwhile, as the system ends such a lock then too).
Result<std::variant<runtime::Fd, LockHolder>> lock_for_process(const std::filesystem::path& path);

// A lock file to lock for the process, open for writing (the lock needs it), and the path
// it was reached by, for the failures.
struct LockTarget {
    runtime::Fd fd;
    std::filesystem::path path;
};

// Locks of this process on each whole file of `targets`, all of them or none: the files
// are taken in the order of what they are (device and inode), so that of two processes
// reaching for files they share, one gets them all, and a file given twice (two names of
// one file) is taken once. Nothing when all are held: they stay held while this process
// keeps the descriptors open. Otherwise the process holding the first of `targets`, in
// their order, that another process holds; this process then holds none of them.
Result<std::optional<LockHolder>> lock_all_for_process(const std::vector<LockTarget>& targets);

}  // namespace morvane::host_core::files
