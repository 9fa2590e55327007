// `run`: build the daemon from the configuration and turn until stopped.

#include <signal.h>

#include <optional>

#include "host_core/commands/commands.hpp"
#include "host_core/commands/run_lock.hpp"
#include "host_core/config/config.hpp"
#include "host_core/descriptor_table.hpp"
#include "host_core/run/daemon.hpp"
#include "log_init/log.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::commands {

Task<Result<RunExit>> run(const cli::Cli& cli, const cli::Run& cmd) {
    // As many descriptors as the daemon may have: whatever other users' connections can make
    // it hold comes out of what it can spare beyond its own work (descriptor_table.hpp).
    if (const auto limit = raise_descriptor_limit(); limit.now != limit.before) {
        MORVANE_INFO("open descriptor limit raised", {{"from", limit.before}, {"to", limit.now}});
    }
    auto path = cli.config ? Result<std::filesystem::path>(*cli.config) : config::default_config_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    auto cfg = config::HostConfig::load(*path);
    if (!cfg) co_return std::unexpected(std::move(cfg.error()));
    // The key before anything is made: a start that fails for want of it leaves nothing
    // behind (the lock directory, the data directory). The daemon reads it again.
    if (auto key = cfg->api_key(); !key) co_return std::unexpected(std::move(key.error()));
    auto hold = [&] { return RunLocks::hold(*path); };
    auto held = co_await runtime::spawn_blocking(std::move(hold));
    if (!held) co_return std::unexpected(std::move(held.error()));
    std::optional<std::filesystem::path> data_dir;
    if (cfg->runs_dpods()) {
        auto dir = cfg->data_directory(*path);
        if (!dir) co_return std::unexpected(std::move(dir.error()));
        data_dir = std::move(*dir);
    }
    // Listened to before the daemon is built: a Ctrl-C or SIGTERM while the engine or the
    // control plane holds up the start ends it at once, as it ends a turn's wait.
    auto terminate = run::listen_to_stop();
    if (!terminate) co_return std::unexpected(std::move(terminate.error()));
    using namespace boost::asio::experimental::awaitable_operators;
    auto built = co_await (run::Daemon::create(std::move(*cfg), *path) || terminate->recv());
    if (built.index() != 0) {
        run::stopped_by(std::get<1>(built));
        terminate->ignore_from_now();
        co_return RunExit::Stopped;
    }
    auto daemon = std::move(std::get<0>(built));
    if (!daemon) co_return std::unexpected(std::move(daemon.error()));
    // Once Docker answered: a start that fails for want of it makes no data directory.
    if (data_dir) {
        auto hold_data = [&] { return held->hold_data_directory(*data_dir); };
        if (auto ok = co_await runtime::spawn_blocking(std::move(hold_data)); !ok) {
            co_return std::unexpected(std::move(ok.error()));
        }
    }
    (*daemon)->check_each_turn([&locks = *held] { return locks.follow_configuration(); });
    auto restart = co_await (*daemon)->run(cmd.once, *terminate);
    // Released before the caller may end the process, so that children tied to the
    // daemon's handles end with it.
    daemon->reset();
    // `run` has ended: further signals (a burst of Ctrl-Cs) no longer end the process
    // before it exits with what `run` gives.
    terminate->ignore_from_now();
    if (!restart) co_return std::unexpected(std::move(restart.error()));
    co_return *restart ? RunExit::Updated : RunExit::Stopped;
}

}  // namespace morvane::host_core::commands
