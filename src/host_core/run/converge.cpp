#include <fmt/format.h>

#include <algorithm>

#include "host_core/plan/plan.hpp"
#include "host_core/run/daemon.hpp"
#include "host_core/run/log.hpp"
#include "log_init/log.hpp"
#include "text/text.hpp"

namespace morvane::host_core::run {

namespace {

// Rejections shown one by one in the log and the status; the rest are counted, so that
// an answer full of refused assignments still gives a short log and status.
constexpr std::size_t LISTED_REJECTIONS = 10;
// How much of an assignment id, and of a reason, a listed rejection shows.
constexpr std::size_t REJECTION_TEXT_CHARS = 200;

void report_rejections(const std::vector<services::Rejection>& rejected, HostStatus& status) {
    const std::size_t listed = std::min(rejected.size(), LISTED_REJECTIONS);
    for (std::size_t i = 0; i < listed; ++i) {
        const auto id = text::quoted_excerpt(rejected[i].assignment_id, REJECTION_TEXT_CHARS);
        const auto reason = text::excerpt(rejected[i].reason, REJECTION_TEXT_CHARS);
        MORVANE_WARN("rejected assignment", {{"assignment_id", id}, {"reason", reason}});
        status.rejected.push_back(fmt::format("{}: {}", id, reason));
    }
    if (const std::size_t more = rejected.size() - listed; more > 0) {
        MORVANE_WARN("more rejected assignments", {{"count", more}});
        status.rejected.push_back(fmt::format("and {} more rejected assignments", more));
    }
}

}  // namespace

Task<Status> Daemon::converge(HostStatus& status) {
    // Held for the whole turn, so that a turn and the end of an action run never overlap.
    auto state = co_await state_->state.lock();
    co_return co_await converge_locked(status, state);
}

Task<Status> Daemon::converge_locked(HostStatus& status, runtime::Mutex<DaemonState>::Guard& state) {
    const bool run_going = state->run && state->run->going();

    if (!docker_) {
        // A host without d-pods: report in, record the builder's inputs, nothing else.
        auto response = co_await api_->heartbeat(heartbeat_request(config_, std::nullopt, {}));
        if (!response) co_return std::unexpected(std::move(response.error()));
        status.host_id = response->host.id;
        status.last_success_ms = text::now_ms();
        co_await record_builder_inputs(*response);
        co_return Status{};
    }

    auto probe = co_await docker_->probe();
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    status.docker = *probe;
    auto observed = co_await docker_->observe();
    if (!observed) co_return std::unexpected(std::move(observed.error()));

    auto response = co_await api_->heartbeat(heartbeat_request(config_, *probe, observed->containers));
    if (!response) co_return std::unexpected(std::move(response.error()));
    status.host_id = response->host.id;
    co_await record_builder_inputs(*response);

    auto assignments = effective_assignments(config_, std::move(response->assignments));
    // Only what the plan admits is this host's: a refused assignment is listed once, with
    // the reason, under `rejected`. Nor is it backed up: it may name another host, an owner
    // this host does not serve, or an environment whose directory belongs to an admitted
    // one (ids that differ but slug alike), whose data would then go into the refused
    // environment's repository.
    const auto refused = plan::refusals(response->host, assignments, config_.accept_policy());
    status.assignments.clear();
    std::vector<services::BackupTarget> targets;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
        if (refused[i]) continue;
        status.assignments.push_back(assignment_status(assignments[i], limits_, observed->containers));
        const auto& id = assignments[i].environment_id;
        targets.push_back({id, limits_.ai_dir(id)});
    }
    status.last_success_ms = text::now_ms();
    co_await backups_->schedule(std::move(targets));

    if (run_going) {
        // No plan is made while the actions of an earlier turn go on; the refusals are
        // listed all the same.
        std::vector<services::Rejection> rejected;
        for (std::size_t i = 0; i < assignments.size(); ++i) {
            if (refused[i]) rejected.push_back({assignments[i].id, *refused[i]});
        }
        report_rejections(rejected, status);
        status.applying = state->run->applying;
        co_return Status{};
    }
    if (state->run) status.action_errors = state->run->errors;

    auto plan = docker_->plan(response->host, assignments, config_.accept_policy(), limits_, *observed);
    report_rejections(plan.rejected, status);
    if (plan.applying.empty()) co_return Status{};
    if (stopping_.is_set()) {
        MORVANE_INFO("stopping; no container action begins", {{"actions", plan.applying.size()}});
        co_return Status{};
    }

    status.applying = plan.applying;
    state->run = ActionRun{.applying = plan.applying, .errors = {}, .done = false, .stop = stopping_, .ended = {}};
    const runtime::Event stop = state->run->stop;
    state.unlock();
    if (plan.start) plan.start(std::move(response->builder_publish), state_, stop);
    co_return Status{};
}

Task<void> Daemon::record_builder_inputs(const dpod_record::HostHeartbeatResponse& response) {
    services::BuilderInputs fresh{
        .owner_user_id = response.host.owner_user_id,
        .host_name = response.host.name,
        .tunnel = response.builder_tunnel,
    };
    auto inputs = co_await builder_inputs_.lock();
    *inputs = std::move(fresh);
}

}  // namespace morvane::host_core::run
