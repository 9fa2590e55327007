#pragma once
// One daemon per configuration, per state directory and per data directory: two daemons
// sharing any of them would heartbeat and reconcile as one host, or keep two sets of
// records of the same backups. `run` holds, for as long as it runs:
//   - its configuration file, by what it is, whichever name reached it (a symbolic link,
//     a hard link, a path through ".."), and "{name}.lock" beside the file the name
//     leads to, which also covers a file `config set` replaced meanwhile;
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
