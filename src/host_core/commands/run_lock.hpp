#pragma once
// One daemon per configuration, per state directory and per data directory: two daemons
// sharing any of them would heartbeat and reconcile as one host, or keep two sets of
// records of the same backups. `run` holds, for as long as it runs, lock files in the
// lock directory of its user (files/lock_dir.hpp), each named by what it guards:
//   - its configuration file, by what it is, whichever name reached it (a symbolic link,
//     a hard link, a path through ".." or a linked directory, a bind mount):
//     "config-{device}-{inode}.lock", and by where it is, "config-{hash of its path
//     without links}.lock", which also covers a file `config set` replaced meanwhile.
//     Nothing is written beside the file, which may lie where this user cannot write;
//   - its state directory, where the configuration's name lies (status.json,
//     backups.json, restic-cache/), so two configuration files there cannot both run:
//     "dir-{device}-{inode}.lock";
//   - on a host that runs d-pods, its data directory (made when missing) the same way,
//     so a data directory that is another run's state directory is held too.
// Nothing is locked in the guarded file or directory, nor on it: whoever can read it could
// hold such a lock. The locks are the system's locks of a process: they end with it,
// however it ends. The other commands take none of them and work beside a running daemon.
//
// Refused: "another morvane-hostd run (process {pid}) holds {config}", "... holds the
// state directory {dir}", "... holds the data directory {dir}" (without "(process
// {pid})" when the system does not tell); the lock directory's refusal
// (files/lock_dir.hpp); "lock {dir} (...)" for a state or data directory that fails the
// rule of files/state_dir.hpp; "lock {path} (...)" for a lock file another user put there.

#include <filesystem>
#include <vector>

#include "host_core/config/config.hpp"
#include "host_core/files/lock_file.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::commands {

// The held locks, as descriptors to keep open until the run ends.
Result<std::vector<files::LockTarget>> hold_run(const std::filesystem::path& config_path,
                                                const config::HostConfig& config);

}  // namespace morvane::host_core::commands
