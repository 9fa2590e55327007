// Until the backup service is part of the build, no backup is ever scheduled; the status
// shows the configured interval and no records.
#include "host_core/services/backups.hpp"

namespace morvane::host_core::services {

namespace {

class NoBackups final : public BackupService {
public:
    explicit NoBackups(std::uint64_t interval_mins) : interval_mins_(interval_mins) {}

    std::uint64_t interval_mins() const override { return interval_mins_; }
    Task<std::optional<std::string>> running() override { co_return std::nullopt; }
    Task<std::vector<BackupRecord>> records() override { co_return std::vector<BackupRecord>{}; }
    Task<void> schedule(std::vector<BackupTarget>) override { co_return; }

private:
    std::uint64_t interval_mins_;
};

}  // namespace

std::shared_ptr<BackupService> make_backups(BackupSettings settings, std::shared_ptr<api::ApiClient>) {
    return std::make_shared<NoBackups>(settings.interval_mins);
}

}  // namespace morvane::host_core::services
