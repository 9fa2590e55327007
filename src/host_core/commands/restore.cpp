// `restore --env E --target DIR [--snapshot S]`: restore a snapshot of the environment
// into a directory that is not its live .ai directory.

#include <fmt/format.h>

#include "host_core/backup/restore.hpp"
#include "host_core/commands/backup_support.hpp"
#include "host_core/commands/commands.hpp"

namespace morvane::host_core::commands {

Task<Status> restore(const cli::Cli& cli, const cli::Restore& cmd) {
    auto path = config_path(cli);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto cfg = config::HostConfig::load(*path);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto limits = cfg->limits();
    if (!limits) co_return std::unexpected(std::move(limits.error()));
    // Before anything reaches the network: the live directory belongs to the d-pod.
    if (backup::touches_live_directory(cmd.target, limits->ai_dir(cmd.env))) {
        co_return schema_error::fail(std::string(backup::LIVE_DIRECTORY_REFUSAL));
    }
    auto service = command_backup_service(*cfg, *path);
    if (!service) co_return std::unexpected(std::move(service.error()));
    auto restored = co_await (*service)->restore(cmd.env, cmd.snapshot, cmd.target);
    if (!restored) co_return restored;
    co_return print(fmt::format("restored {} of {} into {}\n", cmd.snapshot, cmd.env, cmd.target.string()));
}

}  // namespace morvane::host_core::commands
