#pragma once
// One daemon per configuration, per state directory and per data directory: two daemons
// sharing any of them would heartbeat and reconcile as one host, or keep two sets of
// records of the same backups. `run` holds, for as long as it runs, lock files in each
// lock directory of its user (files/lock_dir.hpp), each named by what it guards:
//   - its configuration file, by what it is, whichever name reached it (a symbolic link,
//     a hard link, a path through ".." or a linked directory, a bind mount):
//     "config-{device}-{inode}.lock", and by where it is, "config-{hash of its path
//     without links}.lock", which also covers a file `config set` replaced meanwhile.
//     Nothing is written beside the file, which may lie where this user cannot write;
//   - its state directory, where the configuration's name lies (status.json,
//     backups.json, restic-cache/), so two configuration files there cannot both run:
//     "dir-{device}-{inode}.lock";
//   - on a host that runs d-pods, its data directory (made when missing, once Docker
//     answered) the same way, so a data directory that is another run's state directory
//     is held too.
// The locks by what a thing is follow what its path names at each turn: the file `config
// set` put in the configuration's place, a state or data directory removed and made again,
// moved aside or reached through a link turned elsewhere. Each file or directory a lock is
// named by is held open with it, so that its inode's number, which names the lock, goes to
// no other file while the lock is held.
// Nothing is locked in the guarded file or directory, nor on it: whoever can read it could
// hold such a lock. The locks are the system's locks of a process: they end with it,
// however it ends. The other commands take none of them and work beside a running daemon.
//
// Refused: "another morvane-hostd run (process {pid}) holds {config}", "... holds the
// state directory {dir}", "... holds the data directory {dir}" (without "(process
// {pid})" when the system does not tell); the lock directory's refusal
// (files/lock_dir.hpp); "lock {dir} (...)" for a state or data directory that fails the
// rule of files/state_dir.hpp; "lock {path} (...)" for a lock file another user put there.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_core/config/config.hpp"
#include "host_core/files/lock_file.hpp"
#include "runtime/fd.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::commands {

// A state or data directory a run holds: the lock files named by what it is, and the
// directory, held open.
struct HeldDirectory {
    std::filesystem::path path;  // as the configuration names it
    std::string what;            // "state directory", "data directory"
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<files::LockTarget> locks;
    runtime::Fd pin;
};

// The locks a run holds, as descriptors to keep open until it ends, in each lock
// directory of its user (one or two: files/lock_dir.hpp).
class RunLocks {
public:
    // The configuration's locks and its state directory's.
    static Result<RunLocks> hold(const std::filesystem::path& config_path);

    // The data directory's, made first when missing: only below a directory that exists, or
    // with missing directories on the way below the configuration's own directory.
    Status hold_data_directory(const std::filesystem::path& data_dir);

    // Follows the configuration: when its path now names another file (`config set`
    // replaced it), that file's lock by what it is is taken and the old one dropped, so
    // that a hard link to the new file elsewhere meets this run, and the freed inode of
    // the old one stops nobody. The state and data directories the same way. Failure:
    // "another morvane-hostd run ... holds {config}" (or "... holds the state directory
    // {dir}", "... the data directory {dir}") when one holds the new one's lock (this run
    // then still holds the old one).
    Status follow_configuration();

private:
    Status follow_configuration_file();

    std::filesystem::path config_path_;
    std::vector<files::StateDir> dirs_;
    // The configuration file by what it is, and its identity.
    std::vector<files::LockTarget> config_identity_;
    dev_t config_dev_ = 0;
    ino_t config_ino_ = 0;
    runtime::Fd config_pin_;
    // The configuration file by where it is.
    std::vector<files::LockTarget> config_path_lock_;
    std::vector<HeldDirectory> held_dirs_;
};

}  // namespace morvane::host_core::commands
