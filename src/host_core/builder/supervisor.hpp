#pragma once
// The home-builder supervisor: owns the builder-loop, the ssh tunnel and the wake lock,
// and once per run-loop turn compares what the control plane asks for with what runs,
// starts or stops one thing after another, and reports the turn in a BuilderStatus.
// It has no task or timer of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "host_core/builder/clock.hpp"
#include "host_core/builder/inputs.hpp"
#include "host_core/builder/neighbours.hpp"
#include "host_core/builder/state.hpp"
#include "host_core/builder/status.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "host_core/builder/tree/prepare.hpp"
#include "host_core/builder/tree/staged_hostd.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::builder {

using runtime::Task;

// A revision file this old marks the builder-loop for a rebuild once it is idle or absent.
inline constexpr std::chrono::seconds REBUILD_AGE{86'400};
// From this age a busy builder-loop is asked to drain.
inline constexpr std::chrono::seconds DRAIN_AGE{90'000};
// The longest drain; then the builder-loop is stopped.
inline constexpr std::chrono::seconds DRAIN_LIMIT{10'800};
// The pause after a failed preparation before the next may start.
inline constexpr std::chrono::seconds RETRY_PAUSE{900};
// How long a turn waits for a builder-loop it has just started to listen on its port.
inline constexpr std::chrono::seconds BUILDER_PORT_WAIT{5};
// How long a turn waits for an abandoned preparation to end before it makes the work
// tree afresh; a later turn waits again.
inline constexpr std::chrono::seconds PREPARE_ABANDON_WAIT{10};

class BuilderSupervisor {
public:
    // Cannot fail, touches no file and starts nothing.
    BuilderSupervisor(BuilderConfig config, std::filesystem::path work_dir,
                      std::shared_ptr<const Clock> clock = steady_clock(), PrepareLimits limits = {});

    const BuilderConfig& config() const { return config_; }
    const BuilderPaths& paths() const { return paths_; }
    // What a builder child is started with: the tool path (tool_path) checked now, each
    // time a preparation, a builder-loop or a tunnel starts, as what a directory on it holds
    // can change while the daemon runs.
    ChildEnv child_env() const;
    const Clock& clock() const { return *clock_; }

    // One turn; never fails: failures end in the status's last error or in the log.
    Task<BuilderStatus> reconcile(const BuilderInputs& inputs);
    // Why the builder-loop could not run at the last turn, when what stops it lies outside
    // the daemon: a work directory or repository refused (nothing runs until that is
    // mended), or a port another user holds (the auth port, or every port a builder-loop
    // could be given).
    const std::optional<std::string>& held_back() const { return work_dir_refusal_ ? work_dir_refusal_ : start_refusal_; }

    // Where preparation stages a new daemon executable.
    std::filesystem::path staged_hostd() const { return paths_.staged_hostd(); }
    // True when the builder-loop with this process id holds `loop_port` (the port it was
    // told to listen on) and answers its queue probe there with an empty queue.
    Task<bool> idle(std::optional<pid_t> builder, std::uint16_t loop_port) const;
    // True when no build can be in progress: no preparation runs, and no builder-loop is
    // held or it is idle.
    Task<bool> quiescent();
    // The staged daemon executable (open_staged_hostd), opened right before it is
    // installed and only while the tree it was built from is as the daemon left it: the
    // gates (still_own) and the trees (trees_own) are looked at first.
    Task<Result<StagedHostd>> open_staged();
    // Stops the tunnel, the builder-loop and the wake lock, in this order.
    Task<void> shutdown();

    // The steps a turn is made of.
    // Starts the builder-loop from its open, checked executable (open_builder_loop).
    Result<Child> spawn_builder(Inner& inner, const BuilderInputs& inputs, UniqueFd program,
                                std::uint16_t loop_port) const;
    Result<Child> spawn_tunnel(Inner& inner, const HomeBuilderTunnel& tunnel, std::uint16_t slot) const;
    Task<void> apply_throttle(Inner& inner) const;
    // Makes or checks the builder's directories and the checkouts' (one of the daemon's
    // own changes to the work tree, tree_watch.hpp).
    Status ensure_dirs(Inner& inner) const;
    // When the work tree is not as the daemon left it: stops everything that runs from it
    // or builds in it, and makes it afresh. True when it was made afresh; fails while it
    // cannot be yet (still open to others, a preparation still ending).
    Task<Result<bool>> keep_tree_own(Inner& inner) const;
    // Looks again, just before anything is started from the tree or built in it: a change
    // found since the turn began fails, and the next turn makes the tree afresh.
    Status still_own(Inner& inner) const;
    // Walks the checkouts and cargo targets (check_build_trees) before anything is built in
    // them or run from them: a tree with anything of another user's in it, or one the walk
    // cannot get through, fails, and the next turn makes it afresh.
    Status trees_own(Inner& inner) const;
    // Why the builder-loop does not hold `loop_port`, the port it was told to listen on
    // (absent when it does); one it has just started is given BUILDER_PORT_WAIT to take it.
    // `exposure` is set to where it listens there that other hosts can reach
    // (listener_exposure), or emptied.
    Task<std::optional<std::string>> builder_port_problem(Child& builder, bool just_started, std::uint16_t loop_port,
                                                          std::optional<std::string>& exposure) const;
    // What the builder-loop's children read of the user's settings, checked as its start
    // checks it (check_child_settings), at every turn: cargo, rustup and the libgit2 in
    // cargo read most of it again at each build, so a file changed after the start would
    // reach every build until the next. One that fails stops the builder-loop, with its
    // builds, and keeps it from starting until it passes; the refusal becomes the last
    // error and what holds the builder back. Not while a preparation runs: it checked
    // what it reads when it began.
    Task<Status> settings_hold(Inner& inner);
    // What a running builder-loop's cargo builds from in its home, walked again at every
    // turn (crate_sources.hpp): a file of the last walk gone or changed, or a walk refused,
    // stops the builder-loop with its builds, names the file in the last error, and has the
    // sources emptied before it starts again.
    Task<Status> sources_hold(Inner& inner);
    // Right before the builder-loop starts: the crate sources are emptied when a turn found
    // them changed, or when they are not as its last walk left them (changed while no
    // builder-loop ran) or their walk is refused; then they are walked and kept. Fails when
    // they cannot be emptied or the walk of what is left fails.
    Status sources_at_start(Inner& inner) const;
    // Right after the builder-loop ended, whichever way: the trees it used are noted
    // (use_note.hpp), and the crate sources walked again, so that its next start holds them
    // to what it left; found changed, they are emptied before that start.
    void loop_ended(Inner& inner) const;
    // Asks a running builder-loop to finish its builds and exit (SIGTERM) and notes when;
    // its tunnel is stopped first.
    Task<void> drain(Inner& inner) const;
    // Opens the builder-loop's forwards (forwards.hpp) and walls its port, holds its crate
    // sources (sources_at_start) and frees cargo's lock in its home (free_package_locks, as
    // each turn while it runs does too), then starts it; false, with the last error set,
    // when any of these fails. The builder-loop never runs without its forwards; it runs
    // without the wall when that cannot go up.
    Task<bool> start_builder(Inner& inner, const BuilderInputs& inputs) const;
    // Stops the tunnel, then the builder-loop: nothing is published while the builder-loop
    // lets go of its port. Its forwards close once it has ended.
    Task<void> stop_builder(Inner& inner) const;
    // Starts the tunnel for the running builder-loop on the next slot, watched so that it
    // ends with the builder-loop; a failure becomes the last error.
    void start_tunnel(Inner& inner, const HomeBuilderTunnel& params) const;
    // The status a turn starts from, before looking at any child.
    BuilderStatus begin_status(const BuilderInputs& inputs) const;
    // Fills the status from what the state holds at the end of a full turn.
    void finish_status(const Inner& inner, BuilderStatus& status) const;

    // The state between turns, held for a whole turn.
    Task<runtime::Mutex<Inner>::Guard> lock() { return inner_->lock(); }

private:
    BuilderConfig config_;
    BuilderPaths paths_;
    std::shared_ptr<const Clock> clock_;
    PrepareLimits limits_;
    std::shared_ptr<runtime::Mutex<Inner>> inner_;
    std::optional<std::string> work_dir_refusal_;  // written by reconcile only
    std::optional<std::string> start_refusal_;     // written by reconcile only
};

}  // namespace morvane::host_core::builder
