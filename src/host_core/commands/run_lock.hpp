#pragma once
// One daemon per configuration, per state directory and per data directory: two daemons
// sharing any of them would heartbeat and reconcile as one host, or keep two sets of
// records of the same backups. `run` holds, for as long as it runs:
//   - its configuration file, by what it is, whichever name reached it (a symbolic link,
//     a hard link, a path through ".." or a linked directory, a bind mount): the lock
//     files "config-{device}-{inode}.lock" and "config-{hash of its path}.lock" (the
//     path without links, which also covers a file `config set` replaced meanwhile) in
//     the lock directory "locks" of the host directory, ~/.morvane/host/locks, made 0700
//     when missing; and the file itself when this user may open it for writing. Nothing
//     is written beside the file, which may lie where this user cannot write;
//   - "run.lock" in its state directory, where the configuration's name lies (status.json,
//     backups.json, restic-cache/), so two configuration files there cannot both run;
//   - on a host that runs d-pods, "run.lock" in its data directory (made when missing).
// The locks are the system's locks of a process: they end with it, however it ends. The
// other commands take none of them and work beside a running daemon.
//
// Refused: "another morvane-hostd run (process {pid}) holds {config}", "... holds the
// state directory {dir}", "... holds the data directory {dir}" (without "(process
// {pid})" when the system does not tell). The lock files and their directories are held
// to the rule of files/state_dir.hpp; their refusals read "lock {path} (...)".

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
