#include "host_core/builder/supervisor.hpp"

#include "host_core/builder/builder_loop.hpp"
#include "host_core/builder/platform.hpp"
#include "host_core/builder/queue.hpp"
#include "host_core/builder/throttle.hpp"
#include "host_core/builder/tunnel.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;

BuilderSupervisor::BuilderSupervisor(BuilderConfig config, fs::path work_dir, std::shared_ptr<const Clock> clock)
    : config_(std::move(config)),
      paths_(std::move(work_dir)),
      env_{tool_path(), paths_.git_config()},
      clock_(std::move(clock)),
      inner_(std::make_shared<runtime::Mutex<Inner>>()) {}

Result<Child> BuilderSupervisor::spawn_builder(const BuilderInputs& inputs) const {
    return spawn_builder_loop(config_, paths_, env_, inputs);
}

Result<Child> BuilderSupervisor::spawn_tunnel(const HomeBuilderTunnel& tunnel, std::uint16_t slot) const {
    return spawn_tunnel_process(config_, paths_, env_, tunnel, slot);
}

Task<void> BuilderSupervisor::apply_throttle(Inner& inner) const {
    co_await builder::apply_throttle(config_, paths_, inner.throttle_active, *clock_);
}

BuilderStatus BuilderSupervisor::begin_status(const BuilderInputs& inputs) const {
    BuilderStatus status;
    status.builder_id = builder_id(inputs.host_name);
    status.platform = build_platform();
    status.binary_revision = read_trimmed(paths_.revision_file());
    status.work_dir = path_text(paths_.work_dir);
    return status;
}

void BuilderSupervisor::finish_status(const Inner& inner, BuilderStatus& status) const {
    status.builder_running = inner.builder.has_value();
    status.tunnel_running = inner.tunnel.has_value();
    status.last_error = inner.last_error;
    if (inner.tunnel) {
        status.slot = inner.tunnel->slot;
        status.name = home_builder_name(inner.tunnel->slot);
    }
    if (inner.tunnel && inner.builder) {
        status.phase = clock_->now() - inner.tunnel->started >= TUNNEL_SETTLED ? PHASE_RUNNING : PHASE_CONNECTING;
    } else {
        status.phase = PHASE_ERROR;
    }
}

Task<BuilderStatus> BuilderSupervisor::reconcile(const BuilderInputs& inputs) {
    BuilderStatus status = begin_status(inputs);
    auto inner = co_await lock();

    if (inputs.owner_user_id.empty()) {
        status.phase = PHASE_WAITING_FOR_HEARTBEAT;
        co_return status;
    }
    if (!inputs.tunnel) {
        co_await stop(inner->builder, *clock_);
        co_await stop_tunnel(inner->tunnel);
        co_await release_wake_lock(inner->wake_lock);
        status.phase = PHASE_NOT_ENABLED;
        co_return status;
    }

    hold_wake_lock(inner->wake_lock);
    co_await apply_throttle(*inner);

    reap(inner->builder, "builder-loop");
    reap_tunnel(*inner, *clock_);

    std::error_code ec;
    if (!inner->builder && fs::is_regular_file(paths_.binary(), ec)) {
        if (auto child = spawn_builder(inputs)) {
            inner->builder = std::move(*child);
        } else {
            inner->last_error = child.error().display();
        }
    }

    if (inner->tunnel && inner->tunnel->params != *inputs.tunnel) co_await stop_tunnel(inner->tunnel);
    if (!inner->tunnel && inner->builder) {
        const auto slot = static_cast<std::uint16_t>(inner->next_slot % BUILDER_SLOTS);
        if (auto child = spawn_tunnel(*inputs.tunnel, slot)) {
            MORVANE_INFO("connecting home builder tunnel", {{"slot", slot}});
            inner->tunnel = TunnelProcess{std::move(*child), *inputs.tunnel, clock_->now(), slot};
        } else {
            inner->last_error = child.error().display();
        }
    }

    finish_status(*inner, status);
    co_return status;
}

Task<bool> BuilderSupervisor::idle() const { co_return co_await probe_queue_idle(config_.port); }

Task<bool> BuilderSupervisor::quiescent() {
    bool held = false;
    {
        auto inner = co_await lock();
        held = inner->builder.has_value();
    }
    if (!held) co_return true;
    co_return co_await idle();
}

Task<void> BuilderSupervisor::shutdown() {
    auto inner = co_await lock();
    co_await stop_tunnel(inner->tunnel);
    co_await stop(inner->builder, *clock_);
    co_await release_wake_lock(inner->wake_lock);
}

}  // namespace morvane::host_core::builder
