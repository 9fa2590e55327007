#pragma once
// What the run loop needs from the home-builder supervisor: one reconcile per turn with
// the inputs of the last heartbeat, and the staged executable, quiescence check and
// shutdown that the self-update step uses. `make_builder_supervisor` wraps the home
// builder's own supervisor; tests put a stand-in in its place.

#include <filesystem>
#include <memory>

#include "host_core/builder/inputs.hpp"
#include "host_core/builder/status.hpp"
#include "host_core/builder/tree/staged_hostd.hpp"
#include "host_core/config/config.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::services {

using runtime::Task;
using builder::BuilderInputs;
using builder::BuilderStatus;

class BuilderSupervisor {
public:
    virtual ~BuilderSupervisor() = default;

    // Never fails; failures show in the returned status.
    virtual Task<BuilderStatus> reconcile(const BuilderInputs& inputs) = 0;
    // Where the builder stages a new daemon executable.
    virtual std::filesystem::path staged_hostd() const = 0;
    // The staged executable opened for installation, when it is the builder's own build
    // in the builder's private directories (builder::open_staged_hostd) and the tree it
    // was built from is still as the daemon left it.
    virtual Task<Result<builder::StagedHostd>> open_staged() = 0;
    // True when no builder-loop child runs or its queue is idle.
    virtual Task<bool> quiescent() = 0;
    // Stops the tunnel, the builder-loop child and the wake lock; never fails.
    virtual Task<void> shutdown() = 0;
    // Why the last reconcile could not run the builder-loop, when what stops it lies outside
    // the daemon (a refused work directory or repository, a port another user holds): the
    // daemon's own status names it too.
    virtual std::optional<std::string> held_back() const { return std::nullopt; }
};

// Cannot fail and writes no file.
std::unique_ptr<BuilderSupervisor> make_builder_supervisor(config::BuilderConfig builder,
                                                           std::filesystem::path work_dir);

}  // namespace morvane::host_core::services
