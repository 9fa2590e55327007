// The Docker road of a converge turn on a host that runs d-pods: the engine through
// DockerHost, the plan, and the task that applies it.
#include <fmt/format.h>

#include "host_core/docker/docker_host.hpp"
#include "host_core/docker/executor.hpp"
#include "host_core/plan/plan.hpp"
#include "host_core/run/daemon.hpp"
#include "host_core/services/docker.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::services {

namespace {

// Puts one DockerHost connection behind the DockerRoad interface. connect_docker builds the object
// only once the engine connection has succeeded; probe and observe then pass straight through to
// it. plan changes nothing in the engine: it sorts the planned steps into refusals and work, and
// packs the work into a start closure. Calling that closure spawns apply as a task of its own,
// which holds its own share of the DockerHost and so can outlive this object.
class EngineRoad final : public DockerRoad {
public:
    explicit EngineRoad(std::shared_ptr<docker::DockerHost> docker) : docker_(std::move(docker)) {}

    Task<Result<docker::DockerProbe>> probe() override { co_return co_await docker_->probe(); }

    Task<Result<plan::Observation>> observe() override { co_return co_await docker_->observe(); }

    ContainerPlan plan(const dpod_record::DpodHost& host, const std::vector<dpod_record::DpodHostAssignment>& assignments,
                       const config::AcceptPolicy& accept, const plan::HostLimits& limits,
                       const plan::Observation& observed) override {
        ContainerPlan out;
        auto steps = std::make_shared<std::vector<plan::Action>>();
        for (auto& step : plan::plan(host, assignments, accept, limits, observed.containers, observed.networks)) {
            // A refusal goes only into the report, so the task never meets a Reject from here.
            if (auto* reject = std::get_if<plan::action::Reject>(&step)) {
                out.rejected.push_back(Rejection{std::move(reject->assignment_id), std::move(reject->reason)});
                continue;
            }
            // The summary has to be taken before the step is moved from. Both lists grow together,
            // so applying[i] describes (*steps)[i].
            out.applying.push_back(plan::summary(step));
            steps->push_back(std::move(step));
        }
        // With nothing to apply, as when every step was a Reject, start is not assigned; callers
        // must check it first.
        if (!steps->empty()) {
            out.start = [docker = docker_, steps](std::optional<dpod_record::HomeBuilderPublish> publish,
                                                  std::shared_ptr<run::SharedState> state, runtime::Event stop) {
                // Moving the list out makes start good for one call: a second would spawn a task
                // with no steps.
                runtime::spawn(apply(std::move(*steps), docker, std::move(publish), std::move(state), std::move(stop)),
                               "container actions");
            };
        }
        return out;
    }

private:
    // The action task: the steps one after another, then the run's end under the daemon
    // state's lock (which a converge turn may hold for a while).
    static Task<void> apply(std::vector<plan::Action> steps, std::shared_ptr<docker::DockerHost> docker,
                            std::optional<dpod_record::HomeBuilderPublish> publish,
                            std::shared_ptr<run::SharedState> state, runtime::Event stop) {
        co_await run::SharedState::run_to_end(
            std::move(state),
            docker::apply_actions(std::move(steps), std::move(docker), std::move(publish), std::move(stop)));
    }

    std::shared_ptr<docker::DockerHost> docker_;
};

}  // namespace

Task<Result<std::shared_ptr<DockerRoad>>> connect_docker(const std::optional<std::string>& docker_host) {
    auto docker = co_await docker::DockerHost::connect(docker_host);
    if (!docker) co_return std::unexpected(std::move(docker.error()));
    co_return std::shared_ptr<DockerRoad>(std::make_shared<EngineRoad>(std::move(*docker)));
}

}  // namespace morvane::host_core::services
