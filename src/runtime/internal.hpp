#pragma once
// Hooks between the parts of the runtime component; not for use outside src/runtime/.

#include <memory>

#include <boost/asio/io_context.hpp>

namespace morvane::runtime::internal {

// The scheduler's io_context; only valid while a runtime exists.
boost::asio::io_context& io_context();

// Keeps `object` alive until the runtime is torn down (it is destroyed before the
// io_context it may use). Used for process-wide registrations.
void keep_until_teardown(std::shared_ptr<void> object);

// The child-process registry (child.cpp).
void kill_registered_children() noexcept;     // SIGKILL to each, no reaping; async-signal-safe enough for exit
void kill_and_reap_registered_children();     // SIGKILL and wait for each; used at teardown

}  // namespace morvane::runtime::internal
