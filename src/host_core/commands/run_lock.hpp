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
// The locks follow what the paths name at each turn: the file `config set` put in the
// configuration's place, a configuration reached through a link turned elsewhere (by what
// it is and by where it is), a state or data directory removed and made again, moved aside
// or reached through a link turned elsewhere. Each file or directory a lock is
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
#include <map>
#include <string>
#include <vector>

#include "host_core/config/config.hpp"
#include "host_core/files/lock_file.hpp"
#include "runtime/fd.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::commands {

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
    // replaced it, or a link on the way was turned), that file's locks are taken and the
    // old ones dropped, so that a hard link to the new file elsewhere meets this run, and
    // the old file stops nobody. The state and data directories the same way. Failure:
    // "another morvane-hostd run ... holds {config}" (or "... holds the state directory
    // {dir}", "... the data directory {dir}") when one holds the new one's lock (this run
    // then still holds the old one).
    Status follow_configuration();

private:
    // The lock files of one name, in each lock directory, and the file or directory the
    // name is made of, held open. `users` counts what of this run's it holds: a data
    // directory may be the state directory, and a process's lock on a file ends with any
    // of its descriptors of it, so each name has one set.
    struct Held {
        std::vector<files::LockTarget> locks;
        runtime::Fd pin;
        int users = 0;
    };
    // A state or data directory, as the configuration names it, and its lock's name now.
    struct HeldDirectory {
        std::filesystem::path path;
        std::string what;
        std::string lock_name;
    };

    // Takes the lock files `lock_name` (`words` name them in a refusal), or counts one more
    // use of them when this run holds them already.
    Status take(const std::string& lock_name, const std::string& words, runtime::Fd pin);
    // One use fewer of `lock_name`: the last one closes its lock files.
    void let_go(const std::string& lock_name);
    Status follow_configuration_file();
    Status follow_directory(HeldDirectory& held);

    std::filesystem::path config_path_;
    std::vector<files::StateDir> dirs_;
    std::map<std::string, Held> held_;
    // The configuration file's lock names by what it is and by where it is.
    std::string config_identity_;
    std::string config_place_;
    std::vector<HeldDirectory> held_dirs_;
};

}  // namespace morvane::host_core::commands
