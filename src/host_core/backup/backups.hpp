#pragma once
// The backup service: one per process, shared by the run loop, the scheduled backup task
// and the backup commands. It holds the settings, the records of backups.json, the
// running marker of the scheduled task and the relay that restic reaches the control
// plane through. The daemon sees it through `services::BackupService`
// (`services::make_backups` builds one); the backup commands use it directly.
//
// Each piece of state has its own asynchronous lock, held only around its own read or
// update (and, for the records, while backups.json is rewritten; for the relay, while it
// starts); no operation holds two. No lock covers a restic run.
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
//   co_await backups->store(std::move(record));           // rewrites backups.json
//
// A scheduled pass over several environments goes through `start_scheduled`, which owns
// the running marker.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_core/backup/proxy.hpp"
#include "host_core/backup/records.hpp"
#include "host_core/backup/relay.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::backup {

using runtime::Task;

// The settings (host name, interval, restic program, install and cache directories,
// state file) and the unit of work are the daemon's, see host_core/services/backups.hpp.
using services::BackupSettings;
using services::BackupTarget;

// One environment's backup run, as the scheduled task performs it; it never fails, its
// outcome is the record.
using BackupStep = std::function<Task<BackupRecord>(BackupTarget)>;

class Backups final : public services::BackupService, public std::enable_shared_from_this<Backups> {
public:
    // Reads backups.json; a missing file gives no records, an unreadable one gives no
    // records and a warning, and is moved aside before the first write replaces it.
    static std::shared_ptr<Backups> create(BackupSettings settings, BackupProxy proxy);

    const BackupSettings& settings() const { return settings_; }
    // The way to the control plane's backup proxy (also for the "PASSWORD" call).
    const BackupProxy& proxy() const { return proxy_; }

    // Minutes between two backups of one environment; 0: no scheduled backups.
    std::uint64_t interval_mins() const override { return settings_.interval_mins; }
    // The environment the scheduled task works on, if one runs.
    Task<std::optional<std::string>> running() override;
    // Copies of all records, in order of environment id.
    Task<std::vector<BackupRecord>> records() override;
    // The converge turn's scheduling step. Backup runs of their own are not part of the
    // service yet, so no target is ever due and nothing starts.
    Task<void> schedule(std::vector<BackupTarget> targets) override;
    // A copy of the record of one environment, or the default record.
    Task<BackupRecord> record(std::string environment_id);
    // Stores `record` under its environment and rewrites backups.json; a failed write is
    // logged as "could not record backup state" and returned, the record stays in memory.
    Task<Status> store(BackupRecord record);

    // restic's repository address of an environment on the relay. The relay is started
    // on first use, and afresh when its server task has ended.
    Task<Result<std::string>> repository(std::string environment_id);
    // Stops the relay's server, as a failure would; the next `repository` starts anew.
    Task<void> stop_relay();

    // Starts the scheduled backup task for `due` (oldest first) with `step` for each
    // target, unless a task is already at work; true when one was started. The task sets
    // the running marker to each target in turn and always clears it when it ends, also
    // when a step fails unexpectedly. Nothing waits for the task.
    Task<bool> start_scheduled(std::vector<BackupTarget> due, BackupStep step);

private:
    Backups(BackupSettings settings, BackupProxy proxy, RecordMap records, bool unreadable_state);
    static Task<void> scheduled_task(std::shared_ptr<Backups> self, std::vector<BackupTarget> due, BackupStep step);

    const BackupSettings settings_;
    const BackupProxy proxy_;
    runtime::Mutex<std::unique_ptr<Relay>> relay_;
    struct Records {
        RecordMap map;
        bool unreadable_file = false;  // backups.json could not be read and is still in place
    };
    runtime::Mutex<Records> records_;
    runtime::Mutex<std::optional<std::string>> running_;
};

}  // namespace morvane::host_core::backup
