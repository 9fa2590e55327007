// `restore --env E --target DIR [--snapshot S]`: restore a snapshot of the environment
// into a directory that is no environment's live .ai directory.

#include <signal.h>

#include <fmt/format.h>

#include "host_core/backup/restore.hpp"
#include "host_core/backup/runs.hpp"
#include "host_core/commands/backup_support.hpp"
#include "host_core/commands/commands.hpp"
#include "runtime/signals.hpp"

namespace morvane::host_core::commands {

Task<Status> restore(const cli::Cli& cli, const cli::Restore& cmd) {
    // SIGINT or SIGTERM (SIGHUP counts as SIGTERM), sent to this process alone or to its whole group, stops the
    // restore as a failure: restic is asked to end (it takes its lock out of the
    // repository) and killed after a grace, and what the restore made (the staging
    // directory, a target it created and left empty) is removed.
    auto stop = runtime::Signals::listen({SIGINT, SIGTERM, SIGHUP});
    if (!stop) co_return std::unexpected(schema_error::context_error(stop.error(), "listen to SIGINT and SIGTERM"));
    if (auto valid = backup::check_environment_id(cmd.env); !valid) co_return valid;
    auto path = config_path(cli);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto cfg = config::HostConfig::load(*path);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto limits = cfg->limits(*path);
    if (!limits) co_return std::unexpected(std::move(limits.error()));
    // The environment's directory need not be on this machine; one that is must be the
    // daemon's own.
    if (auto own = own_environment_dir(*cfg, *path, cmd.env); !own) co_return std::unexpected(std::move(own.error()));
    // Before anything reaches the network: the live directories belong to the d-pods. The
    // target stays open from this check to the end of the restore.
    auto target = backup::RestoreTarget::open(cmd.target, limits->data_dir);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto service = command_backup_service(*cfg, *path);
    if (!service) {
        target->remove_if_unused();
        co_return std::unexpected(std::move(service.error()));
    }
    const auto left_behind = target->left_behind();
    backup::BackupTarget environment{cmd.env, limits->ai_dir(cmd.env)};
    auto [restored, signal] = co_await run_stoppable(
        (*service)->restore(std::move(environment), cmd.snapshot, std::move(*target)), *stop, **service);
    if (!restored) signal = co_await stopping_signal(signal, *stop, **service);
    if (signal && !restored) {
        const std::string cleanup = left_behind->empty() ? "" : "; " + *left_behind;
        co_return schema_error::fail(fmt::format("restore stopped by {}{}", signal_name(*signal), cleanup));
    }
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    co_return print_escaped(fmt::format("restored {} (snapshot {}) of {} into {}\n", cmd.snapshot, *restored, cmd.env,
                                cmd.target.string()));
}

}  // namespace morvane::host_core::commands
