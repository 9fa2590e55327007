#pragma once
// What the backup commands share: the configuration they work from and a backup service
// of their own, with its own relay, for the one operation they run.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host_core/backup/backups.hpp"
#include "host_core/cli/cli.hpp"
#include "host_core/config/config.hpp"
#include "runtime/event.hpp"
#include "runtime/signals.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::commands {

using runtime::Task;

// The --config path, or the default one.
Result<std::filesystem::path> config_path(const cli::Cli& cli);

// Reads the API key, builds the control-plane client and the backup service.
Result<std::shared_ptr<backup::Backups>> command_backup_service(const config::HostConfig& config,
                                                                const std::filesystem::path& config_path);

// Whether the environment's .ai directory is on this machine, as a directory of the
// daemon's own all the way down from the data directory (files/environment_dir.hpp);
// one that is there but another user's, or reached through a link, is refused:
// "unsafe environment directory {path} ({what is wrong, naming the owner})".
Result<bool> own_environment_dir(const config::HostConfig& config, const std::filesystem::path& config_path,
                                 const std::string& environment_id);

// "SIGINT" or "SIGTERM" (for SIGTERM and SIGHUP, which is taken as SIGTERM).
std::string signal_name(int signo);

// Waits for the first signal of `signals` and then stops `service`, and goes on waiting
// until cancelled; `seen` gets the signal.
Task<void> stop_on_signal(runtime::Signals& signals, backup::Backups& service, std::optional<int>& seen);

// A signal sent to the whole process group reaches restic as well, which may end by it
// before this process has seen its own: the signal of `signals` that comes within a
// second, for work that restic's interruption stopped.
Task<std::optional<int>> late_signal(runtime::Signals& signals);

// The signal that stopped work of `service` that failed: the one seen while it ran, else,
// when restic was interrupted, a late one (see late_signal); nothing when none did.
Task<std::optional<int>> stopping_signal(std::optional<int> seen, runtime::Signals& signals,
                                         const backup::Backups& service);

// Runs `work`, an operation of `service`, to its end. The first SIGINT or SIGTERM that
// `signals` sees meanwhile stops the service: its restic is asked to end (so that it takes
// its lock out of the repository) and killed after a grace, and the work ends early. The
// signal, if one came, is given beside the work's result.
template <class T>
Task<std::pair<T, std::optional<int>>> run_stoppable(Task<T> work, runtime::Signals& signals,
                                                     backup::Backups& service) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::optional<int> seen;
    auto outcome = co_await (std::move(work) || stop_on_signal(signals, service, seen));
    co_return std::pair{std::move(std::get<0>(outcome)), seen};
}

}  // namespace morvane::host_core::commands
