#pragma once
// The running daemon: everything a turn works with, built once by `run` from the loaded
// configuration. One turn: a fresh status, converge (heartbeat and, on a Docker host,
// probe, observation, assignments, backups and the container plan), the builder's
// reconcile, the backup state, status.json. Between turns: a staged self-update, then a
// wait for the interval, Ctrl-C or SIGTERM. Containers keep running when it stops.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dpod_record/host.hpp"
#include "host_core/api/api_client.hpp"
#include "host_core/config/config.hpp"
#include "host_core/run/status.hpp"
#include "host_core/services/backups.hpp"
#include "host_core/services/builder.hpp"
#include "host_core/services/docker.hpp"
#include "host_core/services/self_update.hpp"
#include "runtime/event.hpp"
#include "runtime/mutex.hpp"
#include "runtime/signals.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::run {

using runtime::Task;

// One run of container actions handed by a converge turn to the action task.
struct ActionRun {
    std::vector<std::string> applying;  // summaries; emptied when the run ends
    std::vector<std::string> errors;    // "{summary}: {error}" per failed or stopped action
    bool done = false;
    // Set when `run` ends: the task abandons the step under way and begins no other.
    runtime::Event stop;
    // Set with `done`.
    runtime::Event ended;

    bool going() const { return !done; }
};

struct DaemonState {
    std::optional<ActionRun> run;
};

// The daemon state under its lock, shared with the action task. A converge turn holds
// the lock for its whole length; the action task takes it once, when its run ends, and
// calls `finish_run`.
struct SharedState {
    runtime::Mutex<DaemonState> state;

    // Stores the run's errors, marks it done and empties its summaries.
    static void finish_run(DaemonState& state, std::vector<std::string> errors);

    // The body of an action task: awaits `work` (which gives the run's error texts),
    // then takes the lock and calls `finish_run`. The run is marked done also when `work`
    // ends by an exception (its text becomes the run's one error), so one unexpected
    // failure never keeps later turns from planning.
    static Task<void> run_to_end(std::shared_ptr<SharedState> state, Task<std::vector<std::string>> work);
};

// How the daemon reaches its neighbours and the few settings tests shorten.
// `Services::standard()` is what `run` uses.
struct Services {
    services::DockerConnect connect_docker;
    std::function<std::shared_ptr<services::BackupService>(services::BackupSettings, std::shared_ptr<api::ApiClient>)>
        make_backups;
    std::function<std::unique_ptr<services::BuilderSupervisor>(config::BuilderConfig, std::filesystem::path)>
        make_builder;
    // The path of the running executable, for self-update; nothing when unknown.
    std::function<std::optional<std::filesystem::path>()> current_exe;
    api::ApiClient::Timeouts api_timeouts;
    // Replaces the configured interval between turns.
    std::optional<std::chrono::milliseconds> interval;
    // How often `--once` looks whether the action run has finished.
    std::chrono::milliseconds once_poll = std::chrono::milliseconds(500);

    static Services standard();
};

// The listener `Daemon::run` stops on: Ctrl-C, SIGTERM and SIGHUP (the terminal or ssh
// session closed), which is taken as SIGTERM.
Result<runtime::Signals> listen_to_stop();

// Logs that `run` ends on `signal` (SIGINT, else taken as SIGTERM); containers keep running.
void stopped_by(int signal);

class Daemon {
public:
    // Reads the API key, builds the control-plane client, connects to Docker when the
    // roles contain "dpod", builds the builder supervisor when the builder is allowed,
    // then the backup service, the limits and the status path.
    static Task<Result<std::unique_ptr<Daemon>>> create(config::HostConfig config,
                                                        const std::filesystem::path& config_path,
                                                        Services services = Services::standard());

    // Turns until Ctrl-C or SIGTERM (false), a self-update (true), or a failed status
    // write (the error). With `once`: one turn, then the wait for its action run and its
    // backups. Ctrl-C and SIGTERM are listened to from before the first turn; one that
    // comes during a turn ends the wait after it at once. They stop the container actions
    // under way (the step in flight is abandoned, none after it begins) and the backups
    // (restic is asked to end, and killed after a grace). However `run` ends, the status is
    // written once more at the end: what each action ended as, the containers as Docker
    // shows them then, and the backups as they have ended; and then the builder is shut down
    // (its tunnel, the builder-loop and the wall around its port), whether that write
    // succeeded or not.
    Task<Result<bool>> run(bool once);
    // The same with the listener to Ctrl-C, SIGTERM and SIGHUP (taken as SIGTERM) that the
    // caller installed, e.g. before the daemon was built.
    Task<Result<bool>> run(bool once, runtime::Signals& terminate);

    // Called (on the blocking pool) at the start of each turn, before anything is done:
    // `run` follows its configuration file there, and fails when another run holds what
    // the path names now. The turn then does nothing but show the failure in `last_error`,
    // and the run ends with it: the configuration is another run's now.
    void check_each_turn(std::function<Status()> check) { check_each_turn_ = std::move(check); }

    // One turn; never fails (the failure goes into the status).
    Task<HostStatus> tick();

    // Converge: fills the status; the first failing request's error.
    Task<Status> converge(HostStatus& status);

    // Installs a staged executable when one is pending and the host is idle.
    Task<bool> apply_pending_update();

    const std::filesystem::path& status_path() const { return status_path_; }
    const std::shared_ptr<SharedState>& state() const { return state_; }
    Task<services::BuilderInputs> builder_inputs();

private:
    std::function<Status()> check_each_turn_;
    std::optional<ErrorInfo> refused_turn_;
    Daemon() = default;

    // The turns of `run`, and how they ended; `run` stops the builder after them.
    Task<Result<bool>> turns(bool once, runtime::Signals& terminate);
    Task<void> record_builder_inputs(const dpod_record::HostHeartbeatResponse& response);
    Task<void> wait_once_done();
    // `tick`, with `seen` set to the signal of `terminate` that came during it, if any.
    Task<HostStatus> tick_noting_stop(runtime::Signals& terminate, std::optional<int>& seen);
    // Asks the action run under way, if any, to stop.
    Task<void> stop_actions();
    // The end of the action run, if any, in `status`: its errors (a stopped step's among
    // them) instead of its actions; and whether each assignment's containers run, as
    // Docker shows them now when it answers in time.
    Task<void> record_actions_ended(HostStatus& status);
    // Writes `status` (the last turn's) as `run` leaves things: the action run's end and
    // the backups as they are now.
    Task<Result<bool>> write_final_status(HostStatus status);
    // The end by a signal: the action run and the backups under way are stopped, then the
    // final status is written.
    Task<Result<bool>> stop_and_write_final_status(HostStatus status);
    // `error`, of the status write `run` ends on, once the older status.json is removed.
    schema_error::ErrorInfo without_older_status(schema_error::ErrorInfo error) const;
    Task<Status> converge_locked(HostStatus& status, runtime::Mutex<DaemonState>::Guard& state);

    config::HostConfig config_;
    plan::HostLimits limits_;
    std::filesystem::path status_path_;
    std::shared_ptr<api::ApiClient> api_;
    std::shared_ptr<services::BackupService> backups_;
    std::shared_ptr<services::DockerRoad> docker_;
    std::shared_ptr<SharedState> state_;
    std::unique_ptr<services::BuilderSupervisor> builder_;
    runtime::Mutex<services::BuilderInputs> builder_inputs_;
    runtime::Mutex<services::UpdateCheck> update_check_;
    runtime::Mutex<std::optional<std::filesystem::path>> pending_update_;
    Services services_;
    // Set when a stop was asked for: no action run begins after it, and the one under
    // way is stopped (its `stop` is this event).
    runtime::Event stopping_;
};

// The request of one turn from the configuration, the probe and the containers seen.
dpod_record::HostHeartbeatRequest heartbeat_request(const config::HostConfig& config,
                                                    const std::optional<docker::DockerProbe>& probe,
                                                    const std::vector<plan::ObservedContainer>& containers);

// A disabled host turns every desired "running" into "stopped".
std::vector<dpod_record::DpodHostAssignment> effective_assignments(
    const config::HostConfig& config, std::vector<dpod_record::DpodHostAssignment> assignments);

// The backup settings of the configuration at `config_path`.
services::BackupSettings backup_settings(const config::HostConfig& config, const std::filesystem::path& config_path);

// The backup service built from the configuration, as `run` uses it.
std::shared_ptr<services::BackupService> backup_service(const config::HostConfig& config,
                                                        const std::filesystem::path& config_path,
                                                        std::shared_ptr<api::ApiClient> api,
                                                        const Services& services = Services::standard());

}  // namespace morvane::host_core::run
