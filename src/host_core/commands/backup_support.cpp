/*
 * Supplies the steps around a single backup operation: locating the configuration, building the
 * service, testing the environment's directory and turning a signal into an orderly stop.
 * run_stoppable races the operation against stop_on_signal; late_signal then reads the same signal
 * source when work was interrupted but no signal had been seen.
 */
#include "host_core/commands/backup_support.hpp"

#include <signal.h>

#include <cstdio>

#include "host_core/api/api_client.hpp"
#include "host_core/files/environment_dir.hpp"
#include "host_core/run/daemon.hpp"
#include "runtime/runtime.hpp"
#include "text/text.hpp"

namespace morvane::host_core::commands {

namespace fs = std::filesystem;

Result<fs::path> config_path(const cli::Cli& cli) {
    if (cli.config) return *cli.config;
    return config::default_config_path();
}

Result<std::shared_ptr<backup::Backups>> command_backup_service(const config::HostConfig& config,
                                                                const fs::path& config_path) {
    auto key = config.api_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto api = api::ApiClient::create(config.api_base, std::move(*key));
    if (!api) return std::unexpected(std::move(api.error()));
    return backup::Backups::create(run::backup_settings(config, config_path),
                                   backup::api_backup_proxy(std::make_shared<const api::ApiClient>(std::move(*api))));
}

Result<bool> own_environment_dir(const config::HostConfig& config, const fs::path& config_path,
                                 const std::string& environment_id) {
    auto limits = config.limits(config_path);
    if (!limits) return std::unexpected(std::move(limits.error()));
    const fs::path ai_dir = limits->ai_dir(environment_id);
    auto own = files::environment_dir(ai_dir, files::EnvDir::existing);
    if (own) return true;
    // Only a missing directory is a plain "no". Any other fault stays an error, so an unacceptable
    // directory is not reported as absent.
    if (own.error().kind == files::PathFault::Kind::missing) return false;
    return std::unexpected(files::environment_dir_error(own.error(), ai_dir, files::EnvDir::existing));
}

std::string signal_name(int signo) { return signo == SIGINT ? "SIGINT" : "SIGTERM"; }

Task<void> stop_on_signal(runtime::Signals& signals, backup::Backups& service, std::optional<int>& seen) {
    // Recorded before the stop is awaited: the work may end during that wait and cancel this
    // coroutine, and the signal must be known by then.
    seen = co_await signals.recv();
    co_await service.stop();
    // The stopped work ends the wait: its own result is what counts.
    runtime::Event never;
    // Returning would let this side win the race in run_stoppable, whose std::get<0> needs the
    // work's result. Cancellation ends the wait.
    co_await never.wait();
}

Task<std::optional<int>> late_signal(runtime::Signals& signals) {
    co_return co_await runtime::with_timeout(signals.recv(), std::chrono::seconds(1));
}

Task<std::optional<int>> stopping_signal(std::optional<int> seen, runtime::Signals& signals,
                                         const backup::Backups& service) {
    // The extra wait of up to a second is spent only when restic was interrupted; an ordinary
    // failure returns at once.
    if (seen || !service.restic_interrupted()) co_return seen;
    co_return co_await late_signal(signals);
}

}  // namespace morvane::host_core::commands
