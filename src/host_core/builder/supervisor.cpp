#include "host_core/builder/supervisor.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "host_core/builder/builder_loop.hpp"
#include "host_core/builder/link/port_holder.hpp"
#include "host_core/builder/link/port_wall.hpp"
#include "host_core/builder/link/queue.hpp"
#include "host_core/builder/link/tunnel.hpp"
#include "host_core/builder/link/tunnel_watch.hpp"
#include "host_core/builder/platform.hpp"
#include "host_core/builder/throttle.hpp"
#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/child_homes.hpp"
#include "host_core/builder/tree/gate_watch.hpp"
#include "host_core/builder/tree/prepare_task.hpp"
#include "host_core/builder/tree/settings_watch.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/target_note.hpp"
#include "host_core/builder/tree/use_note.hpp"
#include "log_init/log.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds PORT_POLL{50};

// The builder-loop ended: the trees it used are noted as it left them (use_note.hpp). Not
// noted, they are refused at its next start and made afresh.
void note_loop_trees(const BuilderPaths& paths, std::uint32_t cargo_slots) {
    if (auto noted = end_use(paths, TreeUse::builder_loop, cargo_slots); !noted) {
        MORVANE_WARN("home builder did not note the trees of its builder-loop", {{"error", noted.error().display()}});
    }
}

// Removes the walls of daemons that were killed, ending their builder-loops first
// (remove_stale_walls), in a turn that raises no wall of its own: a start refused for want
// of a port would otherwise leave them standing as long as the refusal lasts.
Task<void> remove_left_over_walls() {
    if (::geteuid() != 0) co_return;
    auto remove = [] { return remove_stale_walls(); };
    const Status removed = co_await on_blocking_pool(std::move(remove));
    if (!removed) MORVANE_WARN("home builder left-over port walls not looked for", {{"error", removed.error().display()}});
}

}  // namespace

BuilderSupervisor::BuilderSupervisor(BuilderConfig config, fs::path work_dir, std::shared_ptr<const Clock> clock,
                                     PrepareLimits limits)
    : config_(std::move(config)),
      paths_(std::move(work_dir)),
      clock_(std::move(clock)),
      limits_(limits),
      inner_(std::make_shared<runtime::Mutex<Inner>>()) {}

ChildEnv BuilderSupervisor::child_env() const { return ChildEnv{tool_path(), paths_.git_config(), paths_.work_dir}; }

Result<Child> BuilderSupervisor::spawn_builder(Inner& inner, const BuilderInputs& inputs, UniqueFd program,
                                               std::uint16_t loop_port) const {
    // It keeps this path while it runs, its cargo and git with it: a change to a directory
    // on it is taken up at its next start.
    return spawn_builder_loop(config_, paths_, child_env(), inputs, loop_port, std::move(program), &inner.tree);
}

Result<Child> BuilderSupervisor::spawn_tunnel(Inner& inner, const HomeBuilderTunnel& tunnel, std::uint16_t slot) const {
    return spawn_tunnel_process(paths_, child_env(), tunnel, slot, &inner.tree);
}

Task<void> BuilderSupervisor::apply_throttle(Inner& inner) const {
    co_await builder::apply_throttle(config_, paths_, inner.throttle_active, *clock_, &inner.tree);
}

Status BuilderSupervisor::ensure_dirs(Inner& inner) const {
    return inner.tree.own_change(paths_, [this] {
        Status made = ensure_work_dirs(paths_);
        if (made) made = ensure_checkout_dirs(paths_, config_.cargo_slots);
        return made;
    });
}

Status BuilderSupervisor::still_own(Inner& inner) const { return inner.tree.held(paths_); }

Status BuilderSupervisor::trees_own(Inner& inner) const {
    auto checked = check_build_trees(paths_, config_.cargo_slots);
    if (checked) return checked;
    // Whatever the walk met (another user's file, a tree it cannot walk), nothing is built
    // or run from it: the next turn makes the tree afresh.
    const std::string why = checked.error().display();
    inner.tree.found(why);
    return schema_error::fail(fmt::format("{}; the work directory is made afresh", why));
}

Task<Result<bool>> BuilderSupervisor::keep_tree_own(Inner& inner) const {
    auto foreign = inner.tree.foreign_change(paths_);
    if (!foreign) co_return std::unexpected(std::move(foreign.error()));
    if (!*foreign) co_return false;
    const std::string why = **foreign;
    // Nothing runs from the tree, nor builds in it, until it is made afresh.
    co_await stop_builder(inner);
    if (inner.prepare_task) {
        inner.prepare_task->abandon();
        const auto until = std::chrono::steady_clock::now() + PREPARE_ABANDON_WAIT;
        while (!inner.prepare_task->finished() && std::chrono::steady_clock::now() < until) {
            co_await runtime::sleep_for(PORT_POLL);
        }
        if (!inner.prepare_task->finished()) {
            co_return schema_error::fail(fmt::format("{}; waiting for the preparation to end before the work "
                                                     "directory is made afresh",
                                                     why));
        }
        inner.prepare_task.reset();
    }
    if (auto remade = inner.tree.remake(paths_, config_.cargo_slots); !remade) {
        co_return std::unexpected(std::move(remade.error()));
    }
    // A fresh tree is prepared at once, whatever became of earlier preparations.
    inner.failed_at.reset();
    inner.drain_started.reset();
    inner.remake_note = fmt::format("home builder work directory {} was made afresh: {}", path_text(paths_.work_dir), why);
    MORVANE_WARN("home builder work directory was made afresh", {{"reason", why}});
    co_return true;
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
    start_refusal_.reset();

    if (inputs.owner_user_id.empty()) {
        status.phase = PHASE_WAITING_FOR_HEARTBEAT;
        co_return status;
    }
    // What a daemon killed before this one started left (its wall, and its builder-loop
    // behind it) goes at once, whether or not this one runs a builder-loop of its own.
    if (!std::exchange(inner->left_over_walls_looked_for, true)) co_await remove_left_over_walls();
    if (!inputs.tunnel) {
        co_await stop_builder(*inner);
        co_await release_wake_lock(inner->wake_lock);
        status.phase = PHASE_NOT_ENABLED;
        co_return status;
    }

    // Nothing is written, built or run from a work directory that another user could
    // change, or could have changed since the daemon last did, nor taken from a repository
    // reached without authentication: the builder stops there until both are sound, and a
    // tree that was open to others is made afresh.
    Status ready = check_repo_url(config_.repo_url);
    bool remade = false;
    if (ready) {
        auto kept = co_await keep_tree_own(*inner);
        if (kept) {
            remade = *kept;
        } else {
            ready = std::unexpected(std::move(kept.error()));
        }
    }
    if (ready) ready = ensure_dirs(*inner);
    if (!ready) {
        co_await stop_builder(*inner);
        co_await release_wake_lock(inner->wake_lock);
        const std::string refused = ready.error().display();
        if (!inner->work_dir_refused || inner->last_error != refused) {
            MORVANE_WARN("home builder work directory refused", {{"error", refused}});
        }
        inner->last_error = refused;
        inner->work_dir_refused = true;
        work_dir_refusal_ = refused;
        finish_status(*inner, status);
        co_return status;
    }
    if (std::exchange(inner->work_dir_refused, false)) inner->last_error.reset();
    work_dir_refusal_.reset();
    if (remade) inner->last_error = inner->remake_note;

    hold_wake_lock(inner->wake_lock);
    co_await apply_throttle(*inner);

    const auto git_config = [&] { return write_git_config(paths_.git_config(), config_.repo_url, inputs.tunnel->repo_token); };
    if (auto written = inner->tree.own_file(paths_, paths_.git_config(), git_config); !written) {
        inner->last_error = written.error().display();
    }

    if (inner->prepare_task) {
        if (!inner->prepare_task->finished()) {
            status.phase = PHASE_PREPARING;
            status.last_error = inner->remake_note;
            co_return status;
        }
        const Status prepared = inner->prepare_task->result();
        inner->prepare_task.reset();
        inner->remake_note.reset();
        inner->last_error = prepared ? std::nullopt : std::optional<std::string>(prepared.error().display());
        inner->failed_at = inner->last_error ? std::optional<Instant>(clock_->now()) : std::nullopt;
        if (inner->last_error) MORVANE_WARN("home builder preparation failed", {{"error", *inner->last_error}});
        status.binary_revision = read_trimmed(paths_.revision_file());
    }

    if (auto held = co_await settings_hold(*inner); !held) {
        finish_status(*inner, status);
        co_return status;
    }
    if (auto held = co_await sources_hold(*inner); !held) {
        finish_status(*inner, status);
        co_return status;
    }

    // Each build of the running builder-loop's takes cargo's lock in its home: one kept by
    // another user would hold them all back.
    if (inner->builder) {
        if (auto freed = free_package_locks(paths_); !freed) {
            MORVANE_WARN("home builder did not look at cargo's lock files in its home", {{"error", freed.error().display()}});
        }
    }

    const bool ran = inner->builder.has_value();
    reap(inner->builder, "builder-loop");
    if (ran && !inner->builder) loop_ended(*inner);
    if (!inner->builder) {
        inner->drain_started.reset();
        // Ended with its builder-loop (by the watch, or here without one): not the
        // tunnel's own failure, so neither its slot nor the error changes.
        co_await stop_tunnel(inner->tunnel);
    } else if (inner->drain_started && clock_->now() - *inner->drain_started >= DRAIN_LIMIT) {
        MORVANE_WARN("home builder-loop drain outlived the build timeout; stopping it");
        co_await stop_builder(*inner);
        inner->drain_started.reset();
    }
    reap_tunnel(*inner, *clock_, paths_.log("tunnel"));
    if (inner->tunnel_error && inner->tunnel && clock_->now() - inner->tunnel->started >= TUNNEL_SETTLED) {
        // A tunnel has held on since: the earlier end is no longer the builder's state.
        if (inner->last_error == inner->tunnel_error) inner->last_error.reset();
        inner->tunnel_error.reset();
    }

    std::error_code ec;
    // The revision file is written with each installed build, so its age is the build's.
    const auto age = binary_age(paths_.revision_file());
    const bool stale = !fs::is_regular_file(paths_.binary(), ec) || !age || *age >= REBUILD_AGE;
    const bool gate_open = !inner->failed_at || clock_->now() - *inner->failed_at >= RETRY_PAUSE;
    if (stale && gate_open) {
        bool quiet = !inner->builder;
        if (!quiet) quiet = co_await idle(inner->builder->pid(), inner->loop_port);
        if (quiet) {
            // Nothing holds the builder port until the new build runs.
            co_await stop_builder(*inner);
            Status own = still_own(*inner);
            if (own) own = trees_own(*inner);
            if (!own) {
                inner->last_error = own.error().display();
                finish_status(*inner, status);
                co_return status;
            }
            MORVANE_INFO("preparing home builder binary from origin/dev");
            // The preparation holds the crate sources to its own note (target_note.hpp).
            inner->crate_sources.reset();
            inner->prepare_task = co_await PrepareTask::start(config_, paths_, child_env(), limits_, inner->tree);
            status.phase = PHASE_PREPARING;
            status.last_error = inner->remake_note;
            co_return status;
        }
        if (age && *age >= DRAIN_AGE && !inner->drain_started) {
            MORVANE_INFO("home builder-loop is overdue for its rebuild; draining it");
            co_await drain(*inner);
        }
    }

    bool started = false;
    if (!inner->builder && fs::is_regular_file(paths_.binary(), ec)) {
        started = co_await start_builder(*inner, inputs);
        if (!inner->builder) start_refusal_ = inner->no_port ? inner->no_port : inner->auth_port_error;
    }
    // The forwards of a builder-loop that ended are kept only for the one started again
    // in its place.
    if (!inner->builder) co_await close_forwards(inner->forwards);

    if (inner->tunnel && inner->tunnel->params != *inputs.tunnel) co_await stop_tunnel(inner->tunnel);
    // The tunnel carries build requests and their tokens to whatever listens on the
    // builder port, so it runs only while the builder-loop itself holds that port.
    // A draining builder-loop takes no new builds: its tunnel was stopped for the drain.
    std::optional<std::string> port_problem;
    std::optional<std::string> exposure;
    if (inner->builder && !inner->drain_started) {
        port_problem = co_await builder_port_problem(*inner->builder, started, inner->loop_port, exposure);
    }
    // The wall keeps other local users out on every address; other hosts it does not.
    if (exposure && exposure != inner->exposure) {
        MORVANE_WARN("home builder-loop listens beyond loopback", {{"error", *exposure}});
    }
    inner->exposure = std::move(exposure);
    if (!inner->builder || inner->drain_started || port_problem) {
        co_await stop_tunnel(inner->tunnel);
        if (port_problem) {
            inner->last_error = fmt::format("no builder tunnel: {}", *port_problem);
            inner->tunnel_error = inner->last_error;
        }
    } else if (!inner->tunnel) {
        start_tunnel(*inner, *inputs.tunnel);
    }

    if (inner->forwards) co_await inner->forwards->count_wall();
    note_forwards(*inner);
    finish_status(*inner, status);
    co_return status;
}

Task<Status> BuilderSupervisor::settings_hold(Inner& inner) {
    auto held = check_child_settings(paths_, paths_.git_config());
    if (held) {
        if (inner.settings_refusal && inner.last_error == inner.settings_refusal) inner.last_error.reset();
        inner.settings_refusal.reset();
        co_return held;
    }
    const std::string refused = held.error().display();
    if (inner.builder) {
        MORVANE_WARN("home builder-loop stopped: what its children read is refused", {{"error", refused}});
    } else if (inner.settings_refusal != refused) {
        MORVANE_WARN("home builder-loop not started", {{"error", refused}});
    }
    co_await stop_builder(inner);
    inner.settings_refusal = refused;
    inner.last_error = refused;
    start_refusal_ = refused;
    co_return held;
}

Task<Status> BuilderSupervisor::sources_hold(Inner& inner) {
    if (!inner.builder || !inner.crate_sources) co_return Status{};
    auto same = inner.crate_sources->again(paths_);
    if (same) co_return same;
    const std::string why = same.error().display();
    MORVANE_WARN("home builder-loop stopped: the crate sources it builds from changed", {{"error", why}});
    inner.crate_sources.reset();
    co_await stop_builder(inner);
    inner.sources_refusal = fmt::format("{}; the builder-loop is stopped, and its crate sources are emptied before it "
                                        "starts again",
                                        why);
    inner.last_error = inner.sources_refusal;
    co_return schema_error::fail(*inner.sources_refusal);
}

void BuilderSupervisor::loop_ended(Inner& inner) const {
    note_loop_trees(paths_, config_.cargo_slots);
    if (!inner.crate_sources) return;
    if (auto same = inner.crate_sources->again(paths_); !same) {
        inner.crate_sources.reset();
        inner.sources_refusal = fmt::format("{}; the crate sources are emptied before the builder-loop starts again",
                                            same.error().display());
        MORVANE_WARN("home builder-loop's crate sources changed while it ran", {{"error", same.error().display()}});
    }
}

Status BuilderSupervisor::sources_at_start(Inner& inner) const {
    std::optional<std::string> why = inner.sources_refusal;
    if (!why) {
        Status looked;
        if (inner.crate_sources) {
            looked = inner.crate_sources->again(paths_);
        } else if (auto walked = CrateSources::walk(paths_)) {
            inner.crate_sources = std::move(*walked);
        } else {
            looked = std::unexpected(std::move(walked.error()));
        }
        if (looked) return looked;
        why = looked.error().display();
    }
    inner.crate_sources.reset();
    if (auto emptied = empty_crate_sources(paths_, EmptiedFor::builder_loop, *why); !emptied) return emptied;
    if (inner.sources_refusal && inner.last_error == inner.sources_refusal) inner.last_error.reset();
    inner.sources_refusal.reset();
    auto walked = CrateSources::walk(paths_);
    if (!walked) return std::unexpected(std::move(walked.error()));
    inner.crate_sources = std::move(*walked);
    return {};
}

void BuilderSupervisor::start_tunnel(Inner& inner, const HomeBuilderTunnel& params) const {
    const auto slot = static_cast<std::uint16_t>(inner.next_slot % BUILDER_SLOTS);
    auto child = spawn_tunnel(inner, params, slot);
    if (!child) {
        inner.last_error = child.error().display();
        return;
    }
    // Dropping the child on a failure kills it before it has published anything.
    auto watch = end_tunnel_with(*inner.builder, *child);
    if (!watch) {
        inner.last_error = watch.error().display();
        return;
    }
    MORVANE_INFO("connecting home builder tunnel", {{"slot", slot}});
    inner.tunnel = TunnelProcess{std::move(*child), params, clock_->now(), slot, std::move(*watch)};
}

Task<bool> BuilderSupervisor::start_builder(Inner& inner, const BuilderInputs& inputs) const {
    // The builder-loop asks the control plane's authorization endpoint at the auth port,
    // and whatever listens there answers: the daemon holds that port for the builder-loop's
    // whole life, or the builder-loop does not run. The forwards of one that ended this
    // turn are still held, so the port was never let go.
    if (!inner.forwards) {
        auto forwards = LoopForwards::open(config_, paths_);
        if (!forwards) {
            inner.last_error = fmt::format("no builder-loop: {}", forwards.error().display());
            if (inner.auth_port_error != inner.last_error) {
                MORVANE_WARN("home builder-loop not started", {{"error", *inner.last_error}});
            }
            inner.auth_port_error = inner.last_error;
            co_await remove_left_over_walls();
            co_return false;
        }
        inner.forwards = std::move(*forwards);
    }
    if (inner.auth_port_error) {
        if (inner.last_error == inner.auth_port_error) inner.last_error.reset();
        inner.auth_port_error.reset();
    }
    Status own = still_own(inner);
    if (own) own = trees_own(inner);
    if (!own) {
        inner.last_error = own.error().display();
        co_return false;
    }
    auto program = open_builder_loop(paths_);
    if (!program) {
        inner.last_error = program.error().error.display();
        // Not what the daemon built: the tree is made afresh on the next turn.
        if (program.error().untrusted) inner.tree.found(*inner.last_error);
        co_return false;
    }
    // The builder port is the daemon's: the builder-loop listens on a port of its own,
    // which only the daemon's forward and queue probe use.
    const auto loop_port = free_loop_port();
    if (!loop_port) {
        inner.last_error = fmt::format("no builder-loop: {}", loop_port.error().display());
        if (inner.no_port != inner.last_error) {
            MORVANE_WARN("home builder-loop not started", {{"error", *inner.last_error}});
        }
        inner.no_port = inner.last_error;
        // No wall goes up this turn: those left by a killed daemon, and its builder-loop, go
        // all the same.
        co_await remove_left_over_walls();
        co_return false;
    }
    if (inner.no_port) {
        if (inner.last_error == inner.no_port) inner.last_error.reset();
        inner.no_port.reset();
    }
    // Walled before the builder-loop binds it, so that no connection of another user's ever
    // waits in its queue.
    co_await inner.forwards->wall(*loop_port);
    if (auto sources = sources_at_start(inner); !sources) {
        inner.last_error = sources.error().display();
        co_return false;
    }
    if (auto freed = free_package_locks(paths_); !freed) {
        inner.last_error = freed.error().display();
        co_return false;
    }
    // From its start to its end the builder-loop uses the checkout and its cargo target:
    // they must be as its last use, or the preparation's, left them.
    if (auto began = begin_use(paths_, TreeUse::builder_loop, config_.cargo_slots); !began) {
        const std::string why = began.error().display();
        inner.tree.found(why);
        inner.last_error = fmt::format("{}; the work directory is made afresh", why);
        co_return false;
    }
    auto child = spawn_builder(inner, inputs, std::move(*program), *loop_port);
    // A builder-loop that does not go on is ended here, its group killed and reaped, and
    // what it left is noted: the use ended.
    const auto ended_here = [&](std::string why) {
        inner.last_error = std::move(why);
        if (child) {
            const Child dropped = std::move(*child);
        }
        loop_ended(inner);
        return false;
    };
    if (!child) co_return ended_here(child.error().display());
    inner.loop_port = *loop_port;
    // A builder-loop whose forwards cannot follow it is killed.
    if (auto served = inner.forwards->serve(child->pid().value_or(0), *loop_port); !served) {
        co_return ended_here(served.error().display());
    }
    // It builds in the tree and runs what it built there: a change of the gates stops it,
    // with its builds, the moment it happens.
    if (auto watched = stop_with_gates(*child, paths_, inner.tree); !watched) {
        co_return ended_here(watched.error().display());
    }
    // Its cargo, rustup and libgit2 read the user's settings at each build: an edit refused
    // stops it, with its builds, as soon as it is saved.
    if (auto watched = stop_with_settings(*child, paths_); !watched) co_return ended_here(watched.error().display());
    inner.builder = std::move(*child);
    co_return true;
}

Task<void> BuilderSupervisor::stop_builder(Inner& inner) const {
    co_await stop_tunnel(inner.tunnel);
    const bool ran = inner.builder.has_value();
    co_await stop(inner.builder, *clock_);
    if (ran) loop_ended(inner);
    co_await close_forwards(inner.forwards);
}

Task<void> BuilderSupervisor::drain(Inner& inner) const {
    if (!inner.builder || !inner.builder->pid()) co_return;
    // No new build reaches a builder-loop that is finishing its last ones.
    co_await stop_tunnel(inner.tunnel);
    // The signal goes to our own child, which cannot have been reused while it is not
    // collected; a failed send leaves the drain to be asked for again next turn.
    if (!inner.builder->kill(SIGTERM)) inner.drain_started = clock_->now();
}

Task<std::optional<std::string>> BuilderSupervisor::builder_port_problem(Child& builder, bool just_started,
                                                                        std::uint16_t loop_port,
                                                                        std::optional<std::string>& exposure) const {
    const auto deadline = std::chrono::steady_clock::now() + (just_started ? BUILDER_PORT_WAIT : std::chrono::seconds(0));
    exposure.reset();
    while (true) {
        const auto pid = builder.pid();
        const auto holder = pid ? port_holder(*pid, loop_port) : Result<PortHolder>(PortHolder{});
        if (!holder) co_return holder.error().display();
        // A new builder-loop gets a moment to bind; one that ended, or a port someone
        // else holds, will not come right by waiting.
        const auto ended = builder.try_wait();
        if (holder->kind != PortHolder::Kind::Nobody || !pid || (ended && *ended) ||
            std::chrono::steady_clock::now() >= deadline) {
            exposure = listener_exposure(*holder);
            co_return port_holder_problem(*holder, loop_port);
        }
        co_await runtime::sleep_for(PORT_POLL);
    }
}

Task<bool> BuilderSupervisor::idle(std::optional<pid_t> builder, std::uint16_t loop_port) const {
    // The queue is asked only of the builder-loop itself, never of another holder of its port.
    if (!builder) co_return false;
    const auto holder = port_holder(*builder, loop_port);
    if (!holder || holder->kind != PortHolder::Kind::Process) co_return false;
    co_return co_await probe_queue_idle(loop_port, *builder);
}

Task<bool> BuilderSupervisor::quiescent() {
    std::optional<std::optional<pid_t>> held;
    std::uint16_t loop_port = 0;
    {
        auto inner = co_await lock();
        // A preparation ended by the restart would leave its cargo target unaccounted
        // for, and the next one would begin it afresh (target_note.hpp).
        if (inner->prepare_task && !inner->prepare_task->finished()) co_return false;
        if (inner->builder) held = inner->builder->pid();
        loop_port = inner->loop_port;
    }
    if (!held) co_return true;
    co_return co_await idle(*held, loop_port);
}

Task<Result<StagedHostd>> BuilderSupervisor::open_staged() {
    auto inner = co_await lock();
    if (auto own = still_own(*inner); !own) co_return std::unexpected(std::move(own.error()));
    if (auto trees = trees_own(*inner); !trees) co_return std::unexpected(std::move(trees.error()));
    co_return open_staged_hostd(paths_);
}

Task<void> BuilderSupervisor::shutdown() {
    auto inner = co_await lock();
    co_await stop_builder(*inner);
    co_await release_wake_lock(inner->wake_lock);
}

}  // namespace morvane::host_core::builder
