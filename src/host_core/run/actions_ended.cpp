// The end of `run --once`: the status shows what the turn's container actions ended as.

#include "host_core/run/daemon.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::run {

namespace {
constexpr std::string_view log_target = "morvane_host_core::run";
}  // namespace

Task<void> Daemon::record_actions_ended(HostStatus& status) {
    {
        auto state = co_await state_->state.lock();
        if (!state->run || state->run->going()) co_return;
        status.applying.clear();
        status.action_errors = state->run->errors;
    }
    if (!docker_) co_return;
    auto observed = co_await docker_->observe();
    if (!observed) {
        // The turn's own view stays; the actions' errors are already recorded.
        MORVANE_WARN("could not look at the containers after the actions", {{"error", observed.error()}});
        co_return;
    }
    for (auto& assignment : status.assignments) mark_running(assignment, observed->containers);
}

}  // namespace morvane::host_core::run
