#pragma once
// The backup service as the daemon and the backup commands use it: restic prepared for an
// environment (relay, repository password, program), one environment's backup run with
// its retention pass, the scheduling of due environments from converge, and the snapshot
// listing and restore of the commands. The state it works on (records, running marker,
// relay) is `Backups`.
//
//   auto service = Service::create(settings, proxy);
//   auto record = co_await service->backup({"env-1", ai_dir});   // never fails; see last_error
//   co_await service->schedule(targets);                         // from converge
//
// Backups of one environment run one after another; no lock covers a restic run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/backup/backups.hpp"
#include "host_core/backup/restic.hpp"
#include "host_core/backup/restic_install.hpp"
#include "host_core/services/backups.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::backup {

using runtime::Task;

// Minutes of `interval_mins` in milliseconds.
inline constexpr std::int64_t MS_PER_MINUTE = 60'000;
// Longest wait before an environment whose latest run failed is tried again.
inline constexpr std::int64_t RETRY_AFTER_FAILURE_MS = 900'000;
// Least time between two retention passes of one environment.
inline constexpr std::int64_t FORGET_EVERY_MS = 86'400'000;
// Limit of restic backup, forget and restore.
inline constexpr std::chrono::seconds LONG_RESTIC_LIMIT{21'600};
// Sub-directory of an .ai directory that is never backed up.
inline constexpr std::string_view SCRATCH_DIR = "scratch";

// The restic tag of an environment: "env:{id}".
std::string environment_tag(std::string_view environment_id);

// `path` as a restic pattern that matches exactly that path: the glob characters
// '*', '?', '[', ']' and '\' are escaped with a backslash.
std::string literal_pattern(std::string_view path);

// The targets due for a backup at `now_ms`, the one attempted longest ago first (a target
// without a record counts as attempted at 0; ties keep the given order). An interval of 0
// gives none; after a failure the wait is at most RETRY_AFTER_FAILURE_MS.
std::vector<BackupTarget> due_targets(const std::vector<BackupTarget>& targets, const RecordMap& records,
                                      std::uint64_t interval_mins, std::int64_t now_ms);

struct ServiceOptions {
    // Where a managed restic comes from (see ensure_restic).
    ResticSource restic_source{};
    // The wall clock of every time stamp and of the due and forget rules, in ms since the
    // Unix epoch.
    std::function<std::int64_t()> clock{};
};

class Service final : public services::BackupService, public std::enable_shared_from_this<Service> {
public:
    static std::shared_ptr<Service> create(BackupSettings settings, BackupProxy proxy, ServiceOptions options = {});

    // services::BackupService, for the run loop and converge.
    std::uint64_t interval_mins() const override;
    Task<std::optional<std::string>> running() override;
    Task<std::vector<services::BackupRecord>> records() override;
    // Keeps the targets whose .ai directory exists, and starts the scheduled task for the
    // due ones unless one is at work.
    Task<void> schedule(std::vector<services::BackupTarget> targets) override;

    // One environment's backup run; the outcome is the returned record, which is also
    // stored in backups.json.
    Task<BackupRecord> backup(BackupTarget target);
    // restic's `snapshots --json` of the environment's repository.
    Task<Result<std::string>> snapshots(std::string environment_id);
    // Restores the snapshot `selector` names into `target`.
    Task<Status> restore(std::string environment_id, std::string selector, std::filesystem::path target);

    // restic prepared for an environment. Failures: "invalid environment id {}", the
    // relay's start, the password request ("backup password request returned {}: {}"),
    // the managed install.
    Task<Result<Restic>> restic(std::string environment_id);
    // The restic program: configured, or installed once per process.
    Task<Result<std::filesystem::path>> program();

    const std::shared_ptr<Backups>& state() const { return backups_; }

private:
    Service(std::shared_ptr<Backups> backups, ServiceOptions options);
    Task<Status> backup_inner(const BackupTarget& target, BackupRecord& record);
    Task<Result<std::string>> password(const std::string& environment_id);
    std::int64_t now() const;

    std::shared_ptr<Backups> backups_;
    ServiceOptions options_;
    runtime::Mutex<std::map<std::string, std::string>> passwords_;
    runtime::Mutex<std::optional<std::filesystem::path>> installed_restic_;
};

// The backup proxy reached through the daemon's control-plane client.
BackupProxy api_backup_proxy(std::shared_ptr<api::ApiClient> api);

}  // namespace morvane::host_core::backup
