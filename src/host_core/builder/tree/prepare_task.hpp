#pragma once
// The handle of a running preparation: the supervisor looks on each turn whether the
// task has finished and then takes its result, or abandons it. The task shares nothing
// else with the supervisor.

#include <memory>

#include "host_core/builder/neighbours.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "host_core/builder/tree/prepare.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::builder {

class PrepareTask {
public:
    // Starts `prepare` with these copies as a task of its own: on the runtime when one
    // runs, else beside the caller on its executor. With `tree`, the preparation watches
    // the gates by its notes.
    static Task<PrepareTask> start(BuilderConfig config, BuilderPaths paths, ChildEnv env, PrepareLimits limits,
                                   std::optional<TreeWatch> tree = std::nullopt);

    bool finished() const;
    // The task's result once it has finished: its own, "builder preparation panicked:
    // {what}" when it ended with an exception, or "builder preparation abandoned".
    Status result() const;
    // Asks the task to end at once: the step it waits on is cancelled, which kills its git
    // or cargo child, and it finishes abandoned. Nothing is built in the tree afterwards.
    void abandon();

    struct Shared;

private:
    explicit PrepareTask(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

}  // namespace morvane::host_core::builder
