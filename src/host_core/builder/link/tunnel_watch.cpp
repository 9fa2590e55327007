/*
 * Ties the life of a tunnel's ssh to that of the builder-loop and kills the loop's process group.
 * end_tunnel_with opens process descriptors for both and starts a background task, which sends ssh
 * SIGKILL if the builder-loop ends first. The caller gets the write end of a pipe, and closing it
 * calls the task off.
 */
#include "host_core/builder/link/tunnel_watch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host_core/os_error.hpp"
#include "log_init/log.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace {
namespace asio = boost::asio;

// Waits for the builder-loop to end or for the tunnel to let go of the watch (its end
// of the pipe closed), whichever comes first.
Task<void> watch(UniqueFd builder, UniqueFd ssh, UniqueFd released) {
    using namespace asio::experimental::awaitable_operators;
    // A process descriptor turns readable when its process ends, and the pipe when its write end
    // closes. Index 0 is the builder-loop.
    const auto first = co_await (runtime::readable(builder.get()) || runtime::readable(released.get()));
    if (first.index() != 0) co_return;
    if (::syscall(SYS_pidfd_send_signal, ssh.get(), SIGKILL, nullptr, 0) == 0) {
        MORVANE_INFO("home builder-loop ended; its tunnel is stopped");
    }
}

}  // namespace

bool kill_loop_group(int process, pid_t pid) {
    pollfd done{process, POLLIN, 0};
    // With a timeout of 0 this only asks. A process that has ended makes it non-zero, and no
    // signal goes to a number that may have been reused.
    if (::poll(&done, 1, 0) != 0) return false;
    ::kill(-pid, SIGKILL);
    ::syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
    return true;
}

// A failed call gives -1, which the callers see as an empty descriptor.
UniqueFd pid_descriptor(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

Result<UniqueFd> end_tunnel_with(const Child& builder, const Child& ssh) {
    // Without a runtime or either pid there is no watch, and the empty descriptor is not an error.
    if (!runtime::running() || !builder.pid() || !ssh.pid()) return UniqueFd();
    const auto failed = [] {
        return std::unexpected(schema_error::context_error(last_error(), "watch the builder-loop for its tunnel"));
    };
    UniqueFd builder_fd = pid_descriptor(*builder.pid());
    if (!builder_fd) return failed();
    UniqueFd ssh_fd = pid_descriptor(*ssh.pid());
    if (!ssh_fd) return failed();
    int pipe[2];
    // A child that inherited the write end would keep the pipe open after the tunnel let go.
    if (::pipe2(pipe, O_CLOEXEC) != 0) return failed();
    UniqueFd held(pipe[1]);
    runtime::spawn(
        [builder = std::move(builder_fd), ssh = std::move(ssh_fd), released = UniqueFd(pipe[0])]() mutable -> Task<void> {
            return watch(std::move(builder), std::move(ssh), std::move(released));
        },
        "builder tunnel watch");
    return held;
}

}  // namespace morvane::host_core::builder
