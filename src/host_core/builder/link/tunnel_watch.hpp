#pragma once
// The tunnel publishes whatever listens on the builder port. Once the builder-loop has
// ended, the next process to bind that port (any local user's) would receive the build
// requests and their tokens, so the tunnel must not outlive the builder-loop by the time
// it takes until the next turn: a task of its own waits on the builder-loop and kills ssh
// the moment it ends, without the supervisor's lock.

#include "host_core/builder/process.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// Starts the task that kills `ssh` (SIGKILL) as soon as `builder` ends. Both are named by
// process descriptors, so a signal can never reach a process that took over an id. The
// task ends when the returned descriptor is closed; the tunnel keeps it for its life.
// Without the daemon's runtime (turns driven one by one in a test) nothing is started, an
// empty descriptor is returned, and the next turn stops the tunnel. Fails with "watch the
// builder-loop for its tunnel" when the descriptors cannot be had.
Result<UniqueFd> end_tunnel_with(const Child& builder, const Child& ssh);

// A process descriptor (pidfd) of `pid`: readable once the process has ended, and a signal
// sent through it reaches that process only. Empty when it cannot be had (errno tells why).
UniqueFd pid_descriptor(pid_t pid);

// Kills the builder-loop `pid`, known by its process descriptor `process`, with its process
// group (SIGKILL), unless it has ended: while its descriptor does not read as ended it is
// not collected, so its id and its group's are still its own. False when it had ended.
bool kill_loop_group(int process, pid_t pid);

}  // namespace morvane::host_core::builder
