// `snapshots --env E`: restic's JSON listing of the environment's repository.

#include "host_core/backup/runs.hpp"
#include "host_core/commands/backup_support.hpp"
#include "host_core/commands/commands.hpp"

namespace morvane::host_core::commands {

Task<Status> snapshots(const cli::Cli& cli, const cli::Snapshots& cmd) {
    if (auto valid = backup::check_environment_id(cmd.env); !valid) co_return valid;
    auto path = config_path(cli);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto cfg = config::HostConfig::load(*path);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto service = command_backup_service(*cfg, *path);
    if (!service) co_return std::unexpected(std::move(service.error()));
    auto listing = co_await (*service)->snapshots(cmd.env);
    if (!listing) co_return std::unexpected(std::move(listing.error()));
    *listing += '\n';
    co_return print(*listing);
}

}  // namespace morvane::host_core::commands
