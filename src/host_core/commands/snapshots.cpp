// `snapshots --env E`: restic's JSON listing of the environment's repository.

#include <signal.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "host_core/backup/runs.hpp"
#include "host_core/commands/backup_support.hpp"
#include "host_core/commands/commands.hpp"

namespace morvane::host_core::commands {

Task<Status> snapshots(const cli::Cli& cli, const cli::Snapshots& cmd) {
    // SIGINT or SIGTERM (SIGHUP counts as SIGTERM), to this process alone or to its whole group, stops the listing:
    // restic is asked to end and killed after a grace, and its lock is taken out.
    auto stop = runtime::Signals::listen({SIGINT, SIGTERM, SIGHUP});
    if (!stop) co_return std::unexpected(schema_error::context_error(stop.error(), "listen to SIGINT and SIGTERM"));
    if (auto valid = backup::check_environment_id(cmd.env); !valid) co_return valid;
    auto path = config_path(cli);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto cfg = config::HostConfig::load(*path);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    // The environment's directory need not be on this machine; one that is must be the
    // daemon's own.
    if (auto own = own_environment_dir(*cfg, *path, cmd.env); !own) co_return std::unexpected(std::move(own.error()));
    auto limits = cfg->limits(*path);
    if (!limits) co_return std::unexpected(std::move(limits.error()));
    auto service = command_backup_service(*cfg, *path);
    if (!service) co_return std::unexpected(std::move(service.error()));
    std::vector<std::string> unlisted;
    backup::BackupTarget environment{cmd.env, limits->ai_dir(cmd.env)};
    auto [listing, signal] =
        co_await run_stoppable((*service)->snapshots(std::move(environment), &unlisted), *stop, **service);
    if (!listing) {
        if (auto stopped_by = co_await stopping_signal(signal, *stop, **service)) {
            co_return schema_error::fail(fmt::format("snapshots stopped by {}", signal_name(*stopped_by)));
        }
        co_return std::unexpected(std::move(listing.error()));
    }
    *listing += '\n';
    if (auto printed = print_escaped(*listing); !printed) co_return printed;
    // The listing stands (a snapshot removed since is no fault), but it may be short.
    if (!unlisted.empty()) {
        fmt::print(stderr, "morvane-hostd: warning: the listing leaves out {} snapshot{} this machine saw of environment {} "
                           "before ({}): removed since, or left out by the control plane\n",
                   unlisted.size(), unlisted.size() == 1 ? "" : "s", cmd.env, fmt::join(unlisted, ", "));
    }
    co_return Status{};
}

}  // namespace morvane::host_core::commands
