// `run`: build the daemon from the configuration and turn until stopped.

#include "host_core/commands/commands.hpp"
#include "host_core/commands/run_lock.hpp"
#include "host_core/config/config.hpp"
#include "host_core/run/daemon.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::commands {

Task<Result<RunExit>> run(const cli::Cli& cli, const cli::Run& cmd) {
    auto path = cli.config ? Result<std::filesystem::path>(*cli.config) : config::default_config_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto cfg = config::HostConfig::load(*path);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto hold = [&] { return hold_run(*path, *cfg); };
    auto held = co_await runtime::spawn_blocking(std::move(hold));
    if (!held) co_return std::unexpected(std::move(held.error()));
    auto daemon = co_await run::Daemon::create(std::move(*cfg), *path);
    if (!daemon) co_return std::unexpected(std::move(daemon.error()));
    auto restart = co_await (*daemon)->run(cmd.once);
    // Released before the caller may end the process, so that children tied to the
    // daemon's handles end with it.
    daemon->reset();
    if (!restart) co_return std::unexpected(std::move(restart.error()));
    co_return *restart ? RunExit::Updated : RunExit::Stopped;
}

}  // namespace morvane::host_core::commands
