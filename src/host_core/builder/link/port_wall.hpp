#pragma once
// A wall around the builder-loop's own port: packet filter rules that reset every TCP
// connection to {port} made from another user's socket, on whatever local address it is
// aimed at, before it reaches the builder-loop's listener. The socket table shows that port
// to every local user, and a connection in the listener's queue keeps its place there until
// the builder-loop accepts it, whatever becomes of it afterwards: the daemon's watch
// (forwards.hpp) can end such connections but not give their places back. A connection the
// wall resets never gets one.
//
// The rules, one for IPv4 (iptables) and, where the kernel has IPv6, one for IPv6
// (ip6tables), are
//   -I OUTPUT -m addrtype --dst-type LOCAL -p tcp --dport {port} --syn
//            -m owner ! --uid-owner {daemon's uid} -m comment --comment {tag}
//            -j REJECT --reject-with tcp-reset
// They look at the first packet of each connection only (--syn): what follows on a
// connection that got through is the daemon's. They match every connection from this host
// to any address of its own, whatever interface it leaves through (one to an IPv6
// link-local address with the scope of another interface on the same link leaves through
// that one, not the loopback interface), so the wall stands whatever address the
// builder-loop binds, 127.0.0.1 as it is told, another loopback address, ::1, or a wildcard
// that 127.0.0.2, ::1 and the host's other addresses reach as well. A wall found gone (a
// reloaded firewall) is raised again by the next turn (forwards.hpp). The builder-loop
// is a program of its own, and where it really listens is read from the socket table each
// turn (port_holder.hpp), which names a listener that other hosts can reach.
// The tag names the daemon's process (its process id namespace, id and start time) and the
// port, "morvane-hostd:ns={namespace}:pid={pid}:start={start}:port={port}", so that a rule
// whose daemon ended without taking it down (killed) is found and removed the next time any
// daemon of the same namespace raises a wall, and a rule of a daemon still running is never
// touched. iptables runs as a child with its arguments, never through a shell, and within
// IPTABLES_LIMIT.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host_core/builder/process.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

using schema_error::Result;
using schema_error::Status;

// The longest one run of iptables may take; it is killed then.
inline constexpr std::chrono::seconds IPTABLES_LIMIT{10};

class PortWall {
public:
    // Raises the wall around {port} on every local address, after removing the walls that
    // are left over (remove_stale_walls). Both rules go up or neither. Fails with "wall port
    // {port}" and the reason: the daemon is not root, no iptables, or iptables failed (with
    // what it wrote).
    static Result<PortWall> raise(std::uint16_t port);

    PortWall(PortWall&& other) noexcept;
    PortWall& operator=(PortWall&& other) noexcept;
    PortWall(const PortWall&) = delete;
    PortWall& operator=(const PortWall&) = delete;
    // Takes the wall down (runs iptables, within IPTABLES_LIMIT); a failure is logged, and a
    // rule left behind is removed as stale by the next wall raised. The wall keeps a few
    // descriptors of its own from its raising on and lets them go just before, so that it
    // comes down even when a flood or a low limit has filled the daemon's descriptor table.
    ~PortWall();

    std::uint16_t port() const { return port_; }
    const std::string& tag() const { return tag_; }
    // Connections the wall reset since the last call, on every address. Fails with "read the
    // wall of port {port}".
    Result<std::uint64_t> take_rejected();
    // Puts back the rules of this wall that are no longer in their chains (a firewall
    // reloaded or flushed by hand); true when any was missing. Fails with "raise the wall of
    // port {port} again" and the reason.
    Result<bool> raise_again();

private:
    PortWall(std::uint16_t port, std::string tag, std::vector<int> families);
    void lower();

    std::uint16_t port_ = 0;
    std::string tag_;  // empty once moved from
    std::vector<int> families_;  // AF_INET, and AF_INET6 where the kernel has it
    std::uint64_t counted_ = 0;
    std::vector<UniqueFd> spare_;  // let go just before the wall comes down
};

// The tag of this process's wall around `port`.
std::string wall_tag(std::uint16_t port);

// One wall rule found in an OUTPUT chain: its tag, its family, and its arguments as
// iptables (ip6tables) lists them.
struct WallRule {
    std::string tag;
    int family = 0;  // AF_INET or AF_INET6
    std::vector<std::string> args;  // "-A", "OUTPUT", ... without the counters
    std::uint64_t packets = 0;
};

// The wall rules (those tagged "morvane-hostd:...") of the IPv4 and, where the kernel has
// IPv6, the IPv6 OUTPUT chain, with their counters. Fails with "list the OUTPUT chain" or
// "list the IPv6 OUTPUT chain".
Result<std::vector<WallRule>> wall_rules();

// Removes the walls of daemons that have ended (their process is gone, or its id now names
// a process started at another time), and this process's walls around ports it no longer
// walls. Walls of every daemon still running are left alone. Before an ended daemon's wall
// is lifted, what of this user's still listens on its port (that daemon's builder-loop,
// when the daemon was killed) is killed, unless a daemon still running is its parent.
Status remove_stale_walls();

}  // namespace morvane::host_core::builder
