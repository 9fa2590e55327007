// `backup --env E`: back up one environment's .ai directory now and print its record.

#include <signal.h>

#include <fmt/format.h>

#include "host_core/backup/runs.hpp"
#include "host_core/commands/backup_support.hpp"
#include "host_core/commands/commands.hpp"
#include "json_record/writer.hpp"

namespace morvane::host_core::commands {

namespace fs = std::filesystem;

Task<Status> backup(const cli::Cli& cli, const cli::Backup& cmd) {
    // SIGINT or SIGTERM (SIGHUP counts as SIGTERM), sent to this process alone or to its whole group, stops the
    // backup: restic is asked to end (it takes its lock out of the repository), killed
    // after a grace, and nothing is recorded of the run.
    auto stop = runtime::Signals::listen({SIGINT, SIGTERM, SIGHUP});
    if (!stop) co_return std::unexpected(schema_error::context_error(stop.error(), "listen to SIGINT and SIGTERM"));
    if (auto valid = backup::check_environment_id(cmd.env); !valid) co_return valid;
    auto path = config_path(cli);
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto cfg = config::HostConfig::load(*path);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto key = cfg->api_key();
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto limits = cfg->limits(*path);
    if (!limits) co_return std::unexpected(std::move(limits.error()));
    const fs::path ai_dir = limits->ai_dir(cmd.env);
    auto present = own_environment_dir(*cfg, *path, cmd.env);
    if (!present) co_return std::unexpected(std::move(present.error()));
    if (!*present) co_return schema_error::fail(fmt::format("{} does not exist on this machine", ai_dir.string()));
    auto service = command_backup_service(*cfg, *path);
    if (!service) co_return std::unexpected(std::move(service.error()));

    backup::BackupTarget target{cmd.env, ai_dir};
    auto [outcome, signal] = co_await run_stoppable((*service)->backup(std::move(target)), *stop, **service);
    if (outcome.stopped) {
        if (!signal) signal = co_await late_signal(*stop);
        if (!signal) co_return schema_error::fail("backup stopped: restic was interrupted");
        co_return schema_error::fail(fmt::format("backup stopped by {}", signal_name(*signal)));
    }
    const auto& record = outcome.record;
    auto text = json_record::to_json_pretty(record);
    if (!text) co_return std::unexpected(schema_error::context_error(text.error(), "encode backup"));
    *text += '\n';
    if (auto printed = print_escaped(*text); !printed) co_return printed;
    if (outcome.unstored) {
        const auto unstored = schema_error::context_error(*outcome.unstored, "could not record backup state");
        if (!record.last_error) co_return std::unexpected(unstored);
        co_return schema_error::fail(fmt::format("{}; {}", *record.last_error, unstored.display()));
    }
    if (record.last_error) co_return schema_error::fail(*record.last_error);
    co_return Status{};
}

}  // namespace morvane::host_core::commands
