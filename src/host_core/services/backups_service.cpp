// The daemon's backup service: restic through the local relay to the control plane.
#include "host_core/backup/service.hpp"
#include "host_core/services/backups.hpp"

namespace morvane::host_core::services {

std::shared_ptr<BackupService> make_backups(BackupSettings settings, std::shared_ptr<api::ApiClient> api) {
    backup::BackupSettings s{
        .host = std::move(settings.host_name),
        .interval_mins = settings.interval_mins,
        .restic_program = std::move(settings.restic_program),
        .restic_bin_dir = std::move(settings.restic_install_dir),
        .restic_cache_dir = std::move(settings.restic_cache_dir),
        .state_path = std::move(settings.state_file),
    };
    return backup::Service::create(std::move(s), backup::api_backup_proxy(std::move(api)));
}

}  // namespace morvane::host_core::services
