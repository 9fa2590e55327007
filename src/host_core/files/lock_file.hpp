#pragma once
// Lock files: empty files beside the file they guard, locked by the processes of the daemon
// that share that file. A lock belongs to an open descriptor or to a process and ends with
// it, however the process ends, so nothing is ever left to clean up.
//
//   auto held = lock_exclusive(dir / "backups.json.lock", std::chrono::seconds(60));
//   ... read, change and replace backups.json ...      // the lock ends with `held`
//
//   auto run = lock_for_process(dir / "config.toml.lock");
//   if (auto* other = std::get_if<LockHolder>(&*run)) ... // refused: another process has it
//
// The directory may be writable by someone else, like the files the locks guard
// (replace_file.hpp), so the lock file is opened the way those files are read: a link at
// its name is not followed, and anything but a regular file there is refused (a FIFO is
// opened without waiting for a writer, then refused). A missing lock file is created with
// mode 0600, so that no other user can take the lock.
//
// Failures read "lock {path}" with the cause: the failed system call's text, "a symbolic
// link", "not a regular file", or for `lock_exclusive` "held by another process for
// {n} seconds".

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <variant>

#include "runtime/fd.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::files {

// An exclusive lock on the open lock file, shared with every descriptor of that file in
// this and other processes; it ends when the descriptor is closed. Waits up to `wait` for
// a holder to let go (a blocking call: the blocking pool's).
Result<runtime::Fd> lock_exclusive(const std::filesystem::path& path, std::chrono::seconds wait);

// The process that holds a lock `lock_for_process` could not take; `pid` is 0 when the
// system does not tell (a holder in another PID namespace).
struct LockHolder {
    pid_t pid = 0;
};

// A lock of this process on the whole lock file, taken at once or not at all; it ends
// when the process ends or the descriptor is closed (no other descriptor of this file may
// be opened and closed meanwhile, as the system ends such a lock then too).
Result<std::variant<runtime::Fd, LockHolder>> lock_for_process(const std::filesystem::path& path);

}  // namespace morvane::host_core::files
