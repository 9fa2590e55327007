#pragma once
// The backup service: one per process, shared by the run loop, the scheduled backup task
// and the backup commands. It holds the settings, the records of backups.json, the
// running marker of the scheduled task and the relay that restic reaches the control
// plane through. The daemon sees it through `services::BackupService`
// (`services::make_backups` builds one); the backup commands use it directly.
//
// Each piece of state has its own asynchronous lock, held only around its own read or
// update (and, for the records, while backups.json is read or updated; for the relay,
// while it starts); no operation holds two. No lock covers a restic run.
//
// backups.json is shared with the other processes of the daemon (`run` and the backup
// commands), each of which stores its own environments' records there (records.hpp). The
// records this service shows and decides by are therefore read from the file afresh
// whenever they are asked for, with the records this process could not write yet resolved
// over them. Waiting for another process's lock on the file holds up only the store that
// waits: the records stay readable meanwhile, and a record that could not be stored goes
// in with a later store, or with the next scheduling step, which tries without waiting.
//
// Running one environment's backup goes like this (a sketch of how the pieces fit):
//
//   auto record = co_await backups->record(id);           // copy, or the default record
//   record.environment_id = id; record.last_attempt_ms = text::now_ms();
//   auto repo = co_await backups->repository(id);         // starts the relay when needed
//   Restic restic{program, {{"RESTIC_REPOSITORY", *repo}, {"RESTIC_PASSWORD", password},
//                           {"RESTIC_PACK_SIZE", "4"}, {"RESTIC_CACHE_DIR", cache}}};
//   auto out = co_await restic.run({"backup", "--json", ...}, {.limit = hours(6), .keep = Keep::Summary});
//   ...
//   co_await backups->store(std::move(record), base);     // its record in backups.json
//
// A scheduled pass over several environments goes through `start_scheduled`, which owns
// the running marker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "host_core/backup/proxy.hpp"
#include "host_core/backup/records.hpp"
#include "host_core/backup/relay.hpp"
#include "host_core/backup/restore.hpp"
#include "host_core/backup/restic.hpp"
#include "host_core/backup/restic_install.hpp"
#include "runtime/event.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::backup {

using runtime::Task;

// The settings (host name, interval, restic program, install and cache directories,
// state file) and the unit of work are the daemon's, see host_core/services/backups.hpp.
using services::BackupSettings;
using services::BackupTarget;

// A lock of one environment's repository on this machine (runs.cpp).
struct EnvironmentLock;

// The end of one environment's backup run.
struct BackupOutcome {
    // The record as the run left it.
    BackupRecord record;
    // The run was stopped midway: the service was told to stop before the run was done, or
    // SIGINT or SIGTERM ended restic. Nothing of such a run is stored.
    bool stopped = false;
    // Why the record is not in backups.json yet (it goes in with a later store).
    std::optional<ErrorInfo> unstored;
};

// One environment's backup run, as the scheduled task performs it; it never fails, its
// outcome is the record.
using BackupStep = std::function<Task<BackupOutcome>(BackupTarget)>;

// What tests set differently from the daemon.
struct BackupOptions {
    // Where a managed restic comes from (see ensure_restic).
    ResticSource restic_source{};
    // The wall clock of every time stamp and of the due and retention rules, in ms since
    // the Unix epoch; text::now_ms when empty.
    std::function<std::int64_t()> clock{};
    // Longest wait of a store for another process's lock on backups.json.
    std::chrono::seconds records_lock_wait = RECORDS_LOCK_WAIT;
    // How often a backup logs restic's progress ("backup progress"); 0: at every status.
    std::chrono::steady_clock::duration progress_every = std::chrono::seconds(10);
};

class Backups final : public services::BackupService, public std::enable_shared_from_this<Backups> {
public:
    // Reads backups.json; a missing file gives no records, an unreadable one gives no
    // records and a warning, and is moved aside when a record is next stored. One that
    // another user may have put there (files::state_file_refusal) gives no records and a
    // warning, and every store fails with that refusal.
    static std::shared_ptr<Backups> create(BackupSettings settings, BackupProxy proxy, BackupOptions options = {});

    const BackupSettings& settings() const { return settings_; }
    // The way to the control plane's backup proxy (also for the "PASSWORD" call).
    const BackupProxy& proxy() const { return proxy_; }

    // Minutes between two backups of one environment; 0: no scheduled backups.
    std::uint64_t interval_mins() const override { return settings_.interval_mins; }
    // The environment the scheduled task works on, if one runs.
    Task<std::optional<std::string>> running() override;
    // Copies of all records, in order of environment id, as backups.json holds them now.
    Task<std::vector<BackupRecord>> records() override;
    // Looks at backups.json and its lock file afresh: records_refusal's text.
    Task<std::optional<std::string>> state_refusal() override;
    // The converge turn's scheduling step: records that earlier stores could not write
    // are tried again (without waiting for the file's lock); then, of the targets whose .ai
    // directory exists, the due ones (see due_targets) go to one scheduled task, unless
    // one is at work or the service has been stopped.
    Task<void> schedule(std::vector<BackupTarget> targets) override;
    Task<void> finish() override;
    Task<void> stop() override;

    // One environment's backup run: repository check (created when missing), backup,
    // and the daily retention pass. It never fails: the outcome is the returned record,
    // which is also stored in backups.json, unless the run was stopped.
    Task<BackupOutcome> backup(BackupTarget target);
    // restic's `snapshots --json` of the environment's repository. `unlisted`, when given,
    // gets the snapshots this machine saw of the repository before (seen_snapshots) that
    // the listing leaves out: removed since, or left out by the control plane. What this
    // machine noted of the repository's making is settled first (settle_before_reading),
    // whether the environment's .ai directory (`environment.ai_dir`) is here or not.
    Task<Result<std::string>> snapshots(BackupTarget environment, std::vector<std::string>* unlisted = nullptr);
    // Restores the snapshot `selector` names ("latest" or an id prefix) into `target`, as
    // "{id}:{path}" where restic takes that form (`restic version` tells), else through a
    // staging directory. restic writes into the open directory, never through its path.
    // A target that `RestoreTarget::open` created is removed again when the restore fails
    // or is cancelled. Gives the full id of the snapshot restored. Settles first as
    // `snapshots` does.
    Task<Result<std::string>> restore(BackupTarget environment, std::string selector, RestoreTarget target);

    // restic prepared for an environment: the program (a configured one only when no other
    // user could have written it, files::trusted_program), the relay's repository address,
    // the repository password (asked once per environment and process) and its cache
    // directory (private to this user all the way down, files::private_cache_dir). Failures:
    // "invalid environment id {}", "untrusted restic {path} ({why})", the managed install,
    // the relay's start, the password request ("backup password request" around "send
    // backup request" or "read backup response", "backup password request returned {}:
    // {}"), the cache directory.
    Task<Result<Restic>> restic(std::string environment_id);
    // The restic program: the configured one when it is there and trusted, else the
    // managed install; chosen afresh for each preparation.
    Task<Result<std::filesystem::path>> program();
    // A copy of the record of one environment as backups.json holds it now, or the
    // default record.
    Task<BackupRecord> record(std::string environment_id);
    // Stores `record` under its environment in backups.json, leaving every other record
    // there as it is; `base` is the record its run began from (see update_records). A
    // failed update is logged as "could not record backup state" and returned; the record
    // stays in memory and goes into the file with a later update.
    Task<Status> store(BackupRecord record, std::optional<BackupRecord> base = std::nullopt);

    // restic's repository address of an environment on the relay. The relay is started
    // on first use, and afresh when its server task has ended.
    Task<Result<std::string>> repository(std::string environment_id);
    // Stops the relay's server, as a failure would; the next `repository` starts anew.
    Task<void> stop_relay();
    // Whether SIGINT or SIGTERM interrupted a restic of this service (a signal to the
    // whole process group reaches restic too).
    bool restic_interrupted() const { return interrupted_.is_set(); }

    // Starts the scheduled backup task for `due` (oldest first) with `step` for each
    // target, unless a task is already at work or the service is stopped; true when one
    // was started. The task sets the running marker to each target in turn and always
    // clears it when it ends, also when a step fails unexpectedly; it ends early, after
    // the step at work, once the service is stopped. Only `finish` and `stop` wait for it.
    Task<bool> start_scheduled(std::vector<BackupTarget> due, BackupStep step);

private:
    Backups(BackupSettings settings, BackupProxy proxy, BackupOptions options, RecordMap records);
    // The restic steps of `backup`; `interrupted` is set when SIGINT or SIGTERM ended one.
    Task<Status> backup_inner(const BackupTarget& target, BackupRecord& record, bool& interrupted);
    // Settles the note of this machine's `init` of environment `id` at `note_path` and the keys
    // it took back (under the lock of making the repository): why something stays, if it does.
    Task<std::optional<std::string>> settle_notes(const std::string& id, const std::filesystem::path& note_path);
    // The lock of making the repository of `target` (runs.cpp): by its .ai directory and by
    // `note_dir`, the directory of this configuration's notes, when given. A backup
    // (`backing_up`) needs the .ai directory and waits for the lock; a read takes it only when
    // no one holds it, without the .ai directory where that is missing.
    Task<Result<EnvironmentLock>> making_lock(const BackupTarget& target, std::optional<std::filesystem::path> note_dir,
                                              bool backing_up);
    // Before restic opens the repository of `target`: when this machine holds a note of an
    // `init` of it or keys it took back, takes the lock of making the repository into `making`
    // and settles them (settle_notes). `note_path` gets the note's path, or why the notes'
    // directory cannot be had. A backup (`backing_up`) makes the notes' directory when missing
    // and waits for the lock; a command that only reads settles only where the directory is
    // (where nothing stands at its name, no note was ever kept), and only when the lock is
    // free: whoever holds it settles the notes, or makes the repository. Why something stays,
    // if it does; fails only when the service was stopped while the lock was waited for.
    Task<Result<std::optional<std::string>>> settle_before_opening(const BackupTarget& target, bool backing_up,
                                                                   Result<std::filesystem::path>& note_path,
                                                                   std::optional<Result<EnvironmentLock>>& making);
    // settle_before_opening for a command that only reads the repository, also when the
    // environment's .ai directory is gone; the lock is let go of again, and what stays is
    // logged. A late key of a first backup here that landed beside the repository
    // (init_note.hpp, TakenBack) is taken back before restic may try it first and fail.
    Task<Status> settle_before_reading(const BackupTarget& target);
    Task<Result<std::string>> restore_into(const BackupTarget& environment, const std::string& selector,
                                           const RestoreTarget& target);
    Task<Result<std::string>> password(const std::string& environment_id);
    // `outcome` of a restic run, once restic's cache cannot hold what failed it: after a
    // failure on an object restic could not read (ResticOutput::unreadable_object), the
    // cache of the repository (its directory that holds an object the run's listings named)
    // is put aside, and the failure says so.
    Task<Status> uncached(Status outcome, const ResticOutput& output);
    // The snapshots ("{name}") this machine saw of an environment's repository: those its
    // restic cache holds, of the cached repository that holds `record`'s last snapshot; none
    // when the record knows no snapshot or the cache holds none of it. restic brings its
    // cache in line with each listing it gets, so this is read before restic runs.
    Task<std::vector<std::string>> seen_snapshots(const BackupRecord& record);
    std::int64_t now() const { return options_.clock(); }
    static Task<void> scheduled_task(std::shared_ptr<Backups> self, std::vector<BackupTarget> due, BackupStep step);
    // Puts the records not yet in the file into it, waiting up to `wait` for its lock. A
    // wait of 0 is a retry: it does not wait for another update of this process either.
    Task<Status> write_unwritten(std::chrono::seconds wait);

    const BackupSettings settings_;
    const BackupProxy proxy_;
    runtime::Mutex<std::unique_ptr<Relay>> relay_;
    // What the control plane answered to the relay's calls, for the runs that read it back.
    const std::shared_ptr<RelayCalls> relay_calls_ = std::make_shared<RelayCalls>();
    struct Records {
        RecordMap map;          // the file as last read or written, with `unwritten` resolved over it
        PendingMap unwritten;   // stored here, not yet in the file (its update failed or is under way)
    };
    // Reads backups.json into `records.map`; when it cannot be read, the map stays as it was.
    Task<void> refresh(Records& records);
    runtime::Mutex<Records> records_;
    // One update of backups.json at a time in this process; held while its lock is waited for.
    runtime::AsyncMutex writing_;
    struct Scheduled {
        std::optional<std::string> marker;  // the environment the scheduled task works on
        std::optional<runtime::Event> done;   // set when that task has ended
    };
    runtime::Mutex<Scheduled> running_;
    // Set by `stop`; every restic this service prepares ends early once it is set.
    runtime::Event stop_;
    // Requested by `stop` too: a store waiting for another process's lock on backups.json
    // gives up (the wait is a blocking call).
    std::stop_source stop_waits_;
    // Set when a restic this service prepared was interrupted.
    runtime::Event interrupted_;
    const BackupOptions options_;
    runtime::Mutex<std::map<std::string, std::string>> passwords_;
};

}  // namespace morvane::host_core::backup
