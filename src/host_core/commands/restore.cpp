// `restore --env E --target DIR [--snapshot S]`: restore a snapshot of the environment
// into a directory that is no environment's live .ai directory.

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "host_core/backup/restore.hpp"
#include "host_core/commands/backup_support.hpp"
#include "host_core/commands/commands.hpp"
#include "runtime/signals.hpp"

namespace morvane::host_core::commands {

Task<Status> restore(const cli::Cli& cli, const cli::Restore& cmd) {
    // SIGINT or SIGTERM, sent to this process alone or to its whole group, stops the
    // restore as a failure: restic is ended, and what the restore made (the staging
    // directory, a target it created and left empty) is removed.
    auto stop = runtime::Signals::listen({SIGINT, SIGTERM});
    if (!stop) co_return std::unexpected(schema_error::context_error(stop.error(), "listen to SIGINT and SIGTERM"));
    auto path = config_path(cli);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto cfg = config::HostConfig::load(*path);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto limits = cfg->limits(*path);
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
    const auto left_behind = target->left_behind();
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await ((*service)->restore(cmd.env, cmd.snapshot, std::move(*target)) || stop->recv());
    if (outcome.index() == 1) {
        const std::string cleanup = left_behind->empty() ? "" : "; " + *left_behind;
        co_return schema_error::fail(
            fmt::format("restore stopped by {}{}", std::get<1>(outcome) == SIGINT ? "SIGINT" : "SIGTERM", cleanup));
    }
    auto& restored = std::get<0>(outcome);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    co_return print(fmt::format("restored {} (snapshot {}) of {} into {}\n", cmd.snapshot, *restored, cmd.env,
                                cmd.target.string()));
}

}  // namespace morvane::host_core::commands
