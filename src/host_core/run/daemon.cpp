/*
 * Builds the daemon from its configuration and records how a run of container actions ended.
 * `Daemon::create` makes the API client first, since the backup service shares it, then uses the
 * factories in `Services` for the rest; the first failure returns its error before a `Daemon`
 * exists. An action task goes through `run_to_end`, which leaves its outcome in the shared state,
 * where later turns and the `--once` wait read it under the lock.
 */
#include "host_core/run/daemon.hpp"

#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace morvane::host_core::run {

namespace fs = std::filesystem;

namespace {

// A shorter heartbeat time-out for tests that let the control plane stall; unset in use.
constexpr const char* HEARTBEAT_TIMEOUT_VAR = "MORVANE_HOSTD_HEARTBEAT_TIMEOUT_MS";

// Reads the link Linux keeps to the process's own executable. When it can't be read the result is
// empty, and `apply_pending_update` then installs nothing.
std::optional<fs::path> running_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p;
}

}  // namespace

void SharedState::finish_run(DaemonState& state, std::vector<std::string> errors) {
    if (!state.run) return;
    state.run->errors = std::move(errors);
    state.run->done = true;
    state.run->applying.clear();
    // Set last, so that the errors and `done` are already stored when a waiter wakes.
    state.run->ended.set();
}

// `state` is taken by value: the coroutine holds its own share, so the mutex outlives the daemon
// if the task does.
Task<void> SharedState::run_to_end(std::shared_ptr<SharedState> state, Task<std::vector<std::string>> work) {
    std::vector<std::string> errors;
    try {
        errors = co_await std::move(work);
    } catch (const std::exception& e) {
        errors = {fmt::format("container actions failed unexpectedly: {}", e.what())};
    } catch (...) {
        errors = {"container actions failed unexpectedly"};
    }
    // Locked only after the work has ended. A turn needs this lock from start to end, so holding
    // it during the actions would block every heartbeat until they finished.
    auto guard = co_await state->state.lock();
    finish_run(*guard, std::move(errors));
}

Services Services::standard() {
    Services s;
    s.connect_docker = &services::connect_docker;
    s.make_backups = &services::make_backups;
    s.make_builder = &services::make_builder_supervisor;
    s.current_exe = &running_executable;
    if (const char* ms = std::getenv(HEARTBEAT_TIMEOUT_VAR); ms != nullptr && *ms != '\0') {
        char* end = nullptr;
        auto value = std::strtoull(ms, &end, 10);
        // The whole text must be a number above zero: "1500" gives 1500 ms, while "1500ms" or "0"
        // leaves the default time-out.
        if (end != nullptr && *end == '\0' && value > 0) s.api_timeouts.heartbeat = std::chrono::milliseconds(value);
    }
    return s;
}

services::BackupSettings backup_settings(const config::HostConfig& config, const fs::path& config_path) {
    return services::BackupSettings{
        .host_name = config.name,
        .interval_mins = config.backup_interval_mins,
        .restic_program = config.restic_program(),
        .restic_install_dir = config::restic_bin_dir_for(config_path),
        .restic_cache_dir = config::restic_cache_dir_for(config_path),
        .state_file = config::backup_state_path_for(config_path),
    };
}

std::shared_ptr<services::BackupService> backup_service(const config::HostConfig& config, const fs::path& config_path,
                                                        std::shared_ptr<api::ApiClient> api,
                                                        const Services& services) {
    return services.make_backups(backup_settings(config, config_path), std::move(api));
}

Task<Result<std::unique_ptr<Daemon>>> Daemon::create(config::HostConfig config, const fs::path& config_path,
                                                     Services services) {
    auto key = config.api_key();
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto api = api::ApiClient::create(config.api_base, std::move(*key), services.api_timeouts);
    if (!api) co_return std::unexpected(std::move(api.error()));
    auto shared_api = std::make_shared<api::ApiClient>(std::move(*api));

    // Stays null on a host without d-pods; `converge_locked` takes that as the sign to send a
    // heartbeat and plan nothing.
    std::shared_ptr<services::DockerRoad> docker;
    if (config.runs_dpods()) {
        auto connected = co_await services.connect_docker(config.docker_host);
        if (!connected) co_return std::unexpected(std::move(connected.error()));
        docker = std::move(*connected);
    }

    // Null when the builder is not allowed, which also turns off self-update, as staged
    // executables come from the builder.
    std::unique_ptr<services::BuilderSupervisor> builder;
    if (config.builder.allowed) {
        auto work_dir = config.builder_work_dir(config_path);
        if (!work_dir) co_return std::unexpected(std::move(work_dir.error()));
        builder = services.make_builder(config.builder, std::move(*work_dir));
    }

    auto backups = backup_service(config, config_path, shared_api, services);
    auto limits = config.limits(config_path);
    if (!limits) co_return std::unexpected(std::move(limits.error()));

    std::unique_ptr<Daemon> d(new Daemon());
    // `config` is moved from here on, so whatever is derived from it has to be computed above.
    d->config_ = std::move(config);
    d->limits_ = std::move(*limits);
    d->status_path_ = config::status_path_for(config_path);
    d->api_ = std::move(shared_api);
    d->backups_ = std::move(backups);
    d->docker_ = std::move(docker);
    d->state_ = std::make_shared<SharedState>();
    d->builder_ = std::move(builder);
    d->services_ = std::move(services);
    co_return d;
}

Task<services::BuilderInputs> Daemon::builder_inputs() {
    // Returns a copy, so `tick` can reconcile the builder without holding the lock. Before the
    // first successful heartbeat it is a default-constructed value.
    auto inputs = co_await builder_inputs_.lock();
    co_return *inputs;
}

}  // namespace morvane::host_core::run
