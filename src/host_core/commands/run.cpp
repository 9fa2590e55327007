// `run`: build the daemon from the configuration and turn until stopped.

#include <fmt/format.h>

#include "host_core/commands/commands.hpp"
#include "host_core/config/config.hpp"
#include "host_core/files/lock_file.hpp"
#include "host_core/run/daemon.hpp"
#include "text/text.hpp"

namespace morvane::host_core::commands {

namespace {

// One daemon per configuration: two would heartbeat and reconcile as the same host. The
// lock ends with the process that holds it, however it ends; the other commands never
// take it, so they work beside a running daemon.
Result<runtime::Fd> hold_configuration(const std::filesystem::path& config_path) {
    auto lock = files::lock_for_process(std::filesystem::path(config_path.native() + ".lock"));
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (auto* held = std::get_if<runtime::Fd>(&*lock)) return std::move(*held);
    const pid_t holder = std::get<files::LockHolder>(*lock).pid;
    const std::string config = text::from_utf8_lossy(config_path.native());
    if (holder == 0) return schema_error::fail(fmt::format("another morvane-hostd run holds {}", config));
    return schema_error::fail(fmt::format("another morvane-hostd run (process {}) holds {}", holder, config));
}

}  // namespace

Task<Result<RunExit>> run(const cli::Cli& cli, const cli::Run& cmd) {
    auto path = cli.config ? Result<std::filesystem::path>(*cli.config) : config::default_config_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto cfg = config::HostConfig::load(*path);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    auto held = hold_configuration(*path);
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
