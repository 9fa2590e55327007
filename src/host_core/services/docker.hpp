#pragma once
// What a converge turn needs from the Docker side on a host that runs d-pods: the engine
// facts of the turn, the managed containers and networks seen in it, and the container
// plan with the task that applies it. The Docker road implements `DockerRoad` and
// `connect_docker`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dpod_record/host.hpp"
#include "host_core/config/config.hpp"
#include "host_core/docker/probe.hpp"
#include "host_core/plan/limits.hpp"
#include "host_core/plan/observed.hpp"
#include "runtime/event.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::run {
struct SharedState;
}

namespace morvane::host_core::services {

using runtime::Task;

// An assignment the planner refused.
struct Rejection {
    std::string assignment_id;
    std::string reason;
};

// The outcome of planning one turn, as the converge turn sees it.
struct ContainerPlan {
    std::vector<Rejection> rejected;    // in plan order
    std::vector<std::string> applying;  // summaries of the other actions, in execution order
    // Starts the task that applies those actions one after another, detached. Called at
    // most once, only when `applying` is not empty, after the turn released the daemon
    // state. When its run ends the task takes the state's lock and calls
    // `run::SharedState::finish_run` with its "{summary}: {error}" texts. Once `stop` is
    // set the task abandons the step under way, begins no other and ends its run so,
    // with a text for each step it did not finish.
    std::function<void(std::optional<dpod_record::HomeBuilderPublish> publish,
                       std::shared_ptr<run::SharedState> state, runtime::Event stop)>
        start;
};

class DockerRoad {
public:
    virtual ~DockerRoad() = default;

    // GET /info and /version; failures carry "docker info" / "docker version".
    virtual Task<Result<docker::DockerProbe>> probe() = 0;
    // The managed containers and networks; failures carry "list containers" / "list networks".
    virtual Task<Result<plan::Observation>> observe() = 0;
    // Pure: no I/O, no logging.
    virtual ContainerPlan plan(const dpod_record::DpodHost& host,
                               const std::vector<dpod_record::DpodHostAssignment>& assignments,
                               const config::AcceptPolicy& accept, const plan::HostLimits& limits,
                               const plan::Observation& observed) = 0;
};

using DockerConnect =
    std::function<Task<Result<std::shared_ptr<DockerRoad>>>(const std::optional<std::string>& docker_host)>;

// Opens the Docker connection from the configured `docker_host`; failures carry
// "connect to Docker" or "negotiate Docker API version".
Task<Result<std::shared_ptr<DockerRoad>>> connect_docker(const std::optional<std::string>& docker_host);

}  // namespace morvane::host_core::services
