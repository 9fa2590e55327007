#pragma once
// What the daemon needs from the backup service: its schedule step, its running marker
// and its records for the status, and the end of its backups when the daemon ends. `backup::Backups` (host_core/backup/backups.hpp)
// implements `BackupService`, and `make_backups` builds it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json_record/shape.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::api {
class ApiClient;
}

namespace morvane::host_core::services {

using runtime::Task;

// One environment's backup state: an entry of backups.json and of the status.
struct BackupRecord {
    std::string environment_id{};
    std::string ai_dir{};  // the backed-up directory as text
    std::int64_t last_attempt_ms = 0;
    std::optional<std::int64_t> last_success_ms{};
    std::optional<std::int64_t> last_forget_ms{};  // end of the latest successful retention pass
    std::optional<std::string> last_snapshot{};
    std::optional<std::uint64_t> last_added_bytes{};
    std::optional<std::string> last_error{};  // present when the last backup failed

    bool operator==(const BackupRecord&) const = default;
};

constexpr auto json_shape(json_record::Of<BackupRecord>) {
    using R = BackupRecord;
    using json_record::field;
    return json_record::record<R>("BackupRecord",
        field("environment_id", &R::environment_id),
        field("ai_dir", &R::ai_dir),
        field("last_attempt_ms", &R::last_attempt_ms),
        field("last_success_ms", &R::last_success_ms),
        field("last_forget_ms", &R::last_forget_ms),
        field("last_snapshot", &R::last_snapshot),
        field("last_added_bytes", &R::last_added_bytes),
        field("last_error", &R::last_error));
}

// One directory to back up.
struct BackupTarget {
    std::string environment_id;
    std::filesystem::path ai_dir;

    bool operator==(const BackupTarget&) const = default;
};

struct BackupSettings {
    std::string host_name;
    std::uint64_t interval_mins = 0;  // 0: no scheduled backups
    std::optional<std::filesystem::path> restic_program;
    std::filesystem::path restic_install_dir;
    std::filesystem::path restic_cache_dir;
    std::filesystem::path state_file;
};

class BackupService {
public:
    virtual ~BackupService() = default;

    virtual std::uint64_t interval_mins() const = 0;
    // The environment whose scheduled backup runs now, if any.
    virtual Task<std::optional<std::string>> running() = 0;
    // Every record, in ascending order of environment id.
    virtual Task<std::vector<BackupRecord>> records() = 0;
    // Why the backup state is neither read nor written, when another user may have put
    // it, its lock file or its directory there; nothing otherwise.
    virtual Task<std::optional<std::string>> state_refusal() { co_return std::nullopt; }
    // Starts at most one backup task for the due targets (given in assignment order);
    // never fails and never waits for the backups themselves.
    virtual Task<void> schedule(std::vector<BackupTarget> targets) = 0;
    // Waits until the scheduled backup task, if one runs, has worked through its list.
    virtual Task<void> finish() = 0;
    // Ends the backups for good and waits until the scheduled task has ended: restic is
    // asked to stop (and killed after a grace), nothing new starts, and a backup stopped
    // midway stores no record.
    virtual Task<void> stop() = 0;
};

// Builds the backup service; reads its state file, never fails.
std::shared_ptr<BackupService> make_backups(BackupSettings settings, std::shared_ptr<api::ApiClient> api);

}  // namespace morvane::host_core::services
