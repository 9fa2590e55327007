#pragma once
// The supervisor's state between turns: the children it holds and what it remembers
// about them. No field holds the phase; each turn works it out from this.

#include <cstdint>
#include <optional>
#include <string>

#include "host_core/builder/clock.hpp"
#include "host_core/builder/link/forwards.hpp"
#include "host_core/builder/link/tunnel.hpp"
#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/crate_sources.hpp"
#include "host_core/builder/tree/prepare_task.hpp"
#include "host_core/builder/tree/tree_watch.hpp"

namespace morvane::host_core::builder {

struct Inner {
    std::optional<Child> builder;          // the builder-loop
    std::uint16_t loop_port = 0;           // the loopback port it was told to listen on
    // The auth port, the builder port and the tunnel's way to the builder-loop's own
    // port: opened before the builder-loop starts, closed after it has ended.
    std::optional<LoopForwards> forwards;
    std::optional<TunnelProcess> tunnel;   // the ssh tunnel
    std::optional<PrepareTask> prepare_task;  // the running (or finished, not yet collected) preparation
    std::optional<Child> wake_lock;        // the wake-lock child
    std::optional<std::string> last_error;
    std::optional<std::string> tunnel_error;  // why the last tunnel ended or could not start, until one holds on
    std::optional<Instant> failed_at;      // when a failed preparation result was collected
    std::optional<Instant> drain_started;  // when the builder-loop was asked to drain
    std::optional<HeldSlot> held_slot;     // only reap_tunnel reads and writes it
    std::uint16_t next_slot = 0;           // only its two low bits count
    bool throttle_active = false;          // the owner counted as active at the last throttle step
    bool work_dir_refused = false;         // last_error says the work directory or repository was refused
    std::optional<std::string> auth_port_error;  // why the builder-loop could not start, until its forwards open
    std::optional<std::string> no_port;  // why no port could be picked for the builder-loop, until one is
    // Why what the builder's children read of the user's settings was refused, until it passes.
    std::optional<std::string> settings_refusal;
    // What the builder-loop's cargo builds from in its home as the last walk found it: from
    // its start until a preparation starts, across the builder-loop's stops.
    std::optional<CrateSources> crate_sources;
    // Why the crate sources are emptied before the builder-loop starts again, until it does.
    std::optional<std::string> sources_refusal;
    bool left_over_walls_looked_for = false;  // at the first turn after a heartbeat
    std::optional<std::string> auth_forward_error;  // what the forwards turned away, until a turn passes without it
    // Where the builder-loop listens that other hosts can reach, as its port was last read
    // (listener_exposure); shown with the forwards' report each turn.
    std::optional<std::string> exposure;
    TreeWatch tree;                        // whether the work tree is as the daemon left it
    // Why the work tree was last made afresh, shown until that tree's preparation ends.
    std::optional<std::string> remake_note;
};

}  // namespace morvane::host_core::builder
