// How `run` leaves its status on the way out: the container actions it started as they
// ended (or were stopped), and the containers as Docker shows them then.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "dpod_record/naming.hpp"
#include "host_core/run/daemon.hpp"
#include "host_core/run/log.hpp"
#include "log_init/log.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::run {

namespace {

// A stopped run lets go of its step at once (its request is cancelled); this bounds the
// wait for one that does not, and for Docker's answer after it, so that Ctrl-C always
// ends `run` soon.
constexpr auto ACTIONS_STOP_LIMIT = std::chrono::seconds(2);
constexpr auto OBSERVE_LIMIT = std::chrono::seconds(2);

// What a run that did not end within the limit records for each of its actions.
constexpr std::string_view NOT_KNOWN = "not known; the actions were still under way when morvane-hostd stopped";

// Where Docker does not answer at the end: what the actions that ended without an error
// prove about the containers (a create, which also starts, or a start makes one run; a
// stop or a removal ends it). The turn's view stays for the rest.
void mark_proven(HostStatus& status, const std::vector<std::string>& begun) {
    auto succeeded = [&](const auto& is) {
        return std::ranges::any_of(begun, [&](const std::string& action) {
            auto failed = [&](const std::string& e) { return e.starts_with(action + ": "); };
            return is(action) && std::ranges::none_of(status.action_errors, failed);
        });
    };
    for (auto& assignment : status.assignments) {
        const std::pair<std::string, bool*> containers[] = {
            {dpod_record::agent_container_name(assignment.id), &assignment.agent_running},
            {dpod_record::sidecar_container_name(assignment.id), &assignment.sidecar_running}};
        for (const auto& [name, running] : containers) {
            auto runs = [&](const std::string& a) {
                return a == "start " + name || a.starts_with("create " + name + " from ");
            };
            auto ends = [&](const std::string& a) { return a == "stop " + name || a == "remove " + name; };
            if (succeeded(runs)) *running = true;
            if (succeeded(ends)) *running = false;
        }
    }
}

}  // namespace

Task<void> Daemon::stop_actions() {
    auto state = co_await state_->state.lock();
    if (state->run && state->run->going()) state->run->stop.set();
}

Task<void> Daemon::record_actions_ended(HostStatus& status) {
    std::optional<runtime::Event> ended;
    {
        auto state = co_await state_->state.lock();
        if (state->run && state->run->going() && state->run->stop.is_set()) ended = state->run->ended;
    }
    if (ended) (void)co_await runtime::with_timeout(ended->wait(), ACTIONS_STOP_LIMIT);
    // The actions of the run as the turn saw them begin; they ended when the run is done.
    std::vector<std::string> finished;
    {
        auto state = co_await state_->state.lock();
        if (state->run) {
            std::vector<std::string> begun;
            begun.swap(status.applying);
            if (state->run->done) {
                finished = std::move(begun);
                status.action_errors = state->run->errors;
            } else {
                status.action_errors.clear();
                for (const auto& action : state->run->applying) {
                    status.action_errors.push_back(fmt::format("{}: {}", action, NOT_KNOWN));
                }
            }
        }
    }
    if (!docker_) co_return;
    auto observed = co_await runtime::with_timeout(docker_->observe(), OBSERVE_LIMIT);
    if (!observed || !*observed) {
        // The turn's own view of the containers stays.
        const std::string error = observed ? (*observed).error().display() : std::string("no answer in time");
        MORVANE_WARN("could not look at the containers after the actions", {{"error", error}});
        mark_proven(status, finished);
        co_return;
    }
    if (!status.last_success_ms) {
        // The turn ended without the control plane's list (e.g. its heartbeat failed):
        // the containers Docker holds are still shown, by their labels.
        for (const auto& container : (*observed)->containers) {
            const bool listed = std::ranges::any_of(status.assignments,
                                                    [&](const auto& a) { return a.id == container.assignment; });
            if (listed) continue;
            AssignmentStatus seen;
            seen.id = container.assignment;
            seen.generation = container.generation;
            status.assignments.push_back(std::move(seen));
        }
    }
    for (auto& assignment : status.assignments) mark_running(assignment, (*observed)->containers);
}

}  // namespace morvane::host_core::run
