#pragma once
// The daemon's own ends of the tunnel's two forwards, held for the builder-loop's whole
// life, so that no other local user ever stands between the builder-loop and the tunnel.
//
// The builder-loop asks the control plane's authorization endpoint at 127.0.0.1:{auth_port}
// whether to run a build, and whatever listens there answers for the control plane. So the
// daemon itself listens there from before the builder-loop starts until after it has
// ended, and passes each connection the builder-loop made on to ssh's local forward: a Unix
// socket in the private tunnel directory, which only the daemon's user can reach. A
// connection that another process made (the kernel's socket table names the maker's socket,
// which must be among the builder-loop's descriptors) is closed as it comes, before it
// takes any place among the connections passed on, so no other local process can query the
// endpoint or crowd out the builder-loop's queries. While ssh connects or reconnects, or
// after it has ended, a query finds no forward there and is closed: it fails, and nobody
// else answers it. What was turned away is counted for the supervisor's status
// (forward_report.hpp).
//
// The builder-loop's own port is a port like any other, and the kernel's socket table shows
// it: the daemon looks there several times a second for connections it did not make, on
// whichever address of the host's they came to (the builder-loop may listen on a wildcard,
// whatever it is told), counts them for the status, and, with the rights to (root), ends
// both of their ends at once, so that no flood holds the builder-loop's queue or
// descriptors for long.
//
// The other way, the tunnel server's slot port leads through ssh's remote forward to a Unix
// socket of the daemon's in the same directory. The daemon connects on to the port the
// builder-loop listens on, a free loopback port picked for each start (its loop port), and
// passes no byte until the kernel's socket table shows that the connection was accepted by
// the builder-loop itself (a socket among its descriptors): a connection that another
// process took is closed, so build requests and their tokens reach the builder-loop or
// nobody.
//
// When the daemon is root, a wall goes up around that port before the builder-loop starts
// (port_wall.hpp): other users' connections to it are reset before they take a place in
// the builder-loop's queue, and the wall's count of them is shown as the watch's is. The
// watch stays, for whatever the wall lets through; without a wall the status says so.
//
// The configured builder port is the daemon's too, held and swept as the auth port is:
// nothing legitimate ever arrives there, so every connection to it is another process's,
// counted and closed as it comes. Any local user can connect to any loopback port, and a
// flood there would otherwise fill the builder-loop's queue and descriptors.
//
// A sweep of a held port takes no more connections at once than the daemon's descriptors
// can spare beyond those it keeps for its own work (descriptor_table.hpp): a flood waits in
// the kernel's queue rather than in the daemon's descriptor table.
//
// Each connection passes bytes both ways through a buffer of FORWARD_BUFFER bytes per
// direction. Each way has its own bound, so that build requests through the tunnel never
// take the places of the builder-loop's queries. Every connection ends when the
// builder-loop ends; the listeners stay until `close`, so that a builder-loop started again
// in the same turn finds the port still the daemon's.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "host_core/builder/link/forward_report.hpp"
#include "host_core/builder/link/port_wall.hpp"
#include "host_core/builder/neighbours.hpp"
#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

using schema_error::Result;
using schema_error::Status;

// The names of the two Unix sockets in the tunnel directory: ssh's local forward to the
// authorization endpoint, and the daemon's end of ssh's remote forward.
inline constexpr std::string_view AUTH_SOCKET = "auth.sock";
inline constexpr std::string_view BUILDER_SOCKET = "builder.sock";

// Connections passed on at once each way; more are closed as they come, so that nobody can
// use up the daemon's descriptors.
inline constexpr std::size_t FORWARD_CONNECTIONS = 128;
// Bytes held per direction of a connection.
inline constexpr std::size_t FORWARD_BUFFER = 64 * 1024;
// How long a connection to the builder port may wait to be accepted by the builder-loop.
inline constexpr std::chrono::seconds BUILDER_ACCEPT_WAIT{10};

class LoopForwards {
public:
    // Listens on 127.0.0.1:{auth_port}, on 127.0.0.1:{port} and on the builder socket in the
    // tunnel directory (made private first when missing). The auth port is refused with "port
    // {port} is held by another process (uid {uid})" when another user listens there or
    // holds a socket bound to it, even one that could not listen; other failures name the
    // step ("listen on 127.0.0.1:{port}", "listen on {path}", "read the socket table"). The
    // builder port carries nothing the builder-loop needs: when it cannot be held, the
    // forwards open without it and every report says why (`take_reports`).
    static Result<LoopForwards> open(const BuilderConfig& config, const BuilderPaths& paths);

    LoopForwards(LoopForwards&& other) noexcept;
    LoopForwards& operator=(LoopForwards&& other) noexcept;
    LoopForwards(const LoopForwards&) = delete;
    LoopForwards& operator=(const LoopForwards&) = delete;
    // Ends every connection and closes the listeners, without waiting.
    ~LoopForwards();

    // Starts passing connections on for the builder-loop with process id `builder`, which
    // listens on 127.0.0.1:{loop_port}, until it ends; called again for the next
    // builder-loop, the same listeners serve that one.
    // Without the daemon's runtime (turns driven one by one in a test) nothing is passed on,
    // but the listeners are held all the same. Fails with "watch the builder-loop for its
    // forwards" when the process cannot be watched.
    Status serve(pid_t builder, std::uint16_t loop_port);

    // Walls the port the next builder-loop will listen on (port_wall.hpp), taking down the
    // wall of the last one; called before that builder-loop starts. When the wall cannot go
    // up, the reason is logged and the reports say that the port is not walled.
    Task<void> wall(std::uint16_t loop_port);
    // Adds what the wall reset since the last call to the builder-loop's port's counts.
    Task<void> count_wall();

    // Ends every connection, closes the listeners and then takes the wall down, once their
    // descriptors are free again; returns once all is done.
    Task<void> close();

    // What the auth forward turned away or could not pass on since the last call.
    AuthForwardReport take_report() const;
    // What every port counted since the last call (the auth port's report included).
    ForwardsReport take_reports() const;

    // The state the forwards' tasks share (forwards.cpp).
    struct Shared;

private:
    // What is opened before the first builder-loop is served, and handed to its tasks then.
    struct Listeners {
        UniqueFd auth;          // 127.0.0.1:{auth_port}
        UniqueFd builder_port;  // 127.0.0.1:{port}
        UniqueFd builder;       // the builder socket
        UniqueFd dir;           // the tunnel directory
    };
    LoopForwards(Listeners listeners, std::uint16_t auth_port, std::uint16_t builder_port);
    void release();

    Listeners listeners_;  // until served
    std::uint16_t auth_port_ = 0;
    std::uint16_t builder_port_ = 0;
    std::string builder_port_elsewhere_;  // why the builder port is not held, when it is not
    std::uint16_t loop_port_ = 0;
    std::shared_ptr<AuthForwardTally> auth_tally_;
    std::shared_ptr<AuthForwardTally> builder_port_tally_;
    std::shared_ptr<LoopPortTally> loop_port_tally_;
    // Around the builder-loop's port, while one is up; shared with the blocking pool,
    // where iptables runs.
    std::shared_ptr<std::optional<PortWall>> wall_;
    // Once served. The tasks own it, so that it goes with them, with the runtime at the
    // latest; this handle only reaches it while they run.
    std::weak_ptr<Shared> shared_;
};

// Ports drawn for a builder-loop before it is given up.
inline constexpr int LOOP_PORT_TRIES = 1000;

// A port for the next builder-loop to listen on, drawn at random below the range of outgoing
// connections' local ports: one free on every address now, or, when none of those drawn is
// (another user holds the range on some other address), one free on 127.0.0.1, where the
// builder-loop is told to listen, which is logged. Fails with "pick a port for the
// builder-loop: none free among 1000 tried", followed by " (held by uid {uid}, uid {uid})"
// naming the other users that hold them, where the kernel's table lists them.
Result<std::uint16_t> free_loop_port();

// Runs `fn`, which runs iptables, on the blocking pool, or right here without the runtime
// (turns driven one by one in a test).
template <class F>
Task<std::invoke_result_t<F&>> on_blocking_pool(F fn) {
    if (!runtime::running()) co_return fn();
    co_return co_await runtime::spawn_blocking(std::move(fn));
}

// Closes the forwards held in `forwards`, if any, and leaves it empty.
Task<void> close_forwards(std::optional<LoopForwards>& forwards);

}  // namespace morvane::host_core::builder
