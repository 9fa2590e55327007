// `restore --env E --target DIR [--snapshot S]`: restore a snapshot of the environment
// into a directory that is no environment's live .ai directory.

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
    // Before anything reaches the network: the live directories belong to the d-pods. The
    // target stays open from this check to the end of the restore.
    auto target = backup::RestoreTarget::open(cmd.target, limits->data_dir);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto service = command_backup_service(*cfg, *path);
    if (!service) {
        target->remove_if_unused();
        co_return std::unexpected(std::move(service.error()));
    }
    auto restored = co_await (*service)->restore(cmd.env, cmd.snapshot, std::move(*target));
    if (!restored) co_return restored;
    co_return print(fmt::format("restored {} of {} into {}\n", cmd.snapshot, cmd.env, cmd.target.string()));
}

}  // namespace morvane::host_core::commands
