#pragma once
// A wall around the builder-loop's own port: a packet filter rule that resets every TCP
// connection to 127.0.0.1:{port} made from another user's socket, before it reaches the
// builder-loop's listener. The socket table shows that port to every local user, and a
// connection in the listener's queue keeps its place there until the builder-loop accepts
// it, whatever becomes of it afterwards: the daemon's watch (forwards.hpp) can end such
// connections but not give their places back. A connection the wall resets never gets one.
//
// The rule is
//   iptables -w 5 -I OUTPUT -o lo -p tcp -d 127.0.0.1 --dport {port} --syn
//            -m owner ! --uid-owner {daemon's uid} -m comment --comment {tag}
//            -j REJECT --reject-with tcp-reset
// It looks at the first packet of each connection only (--syn): what follows on a connection
// that got through is the daemon's.
// Only IPv4 needs it: the builder-loop listens on 127.0.0.1 only, and a connection from an
// IPv6 socket to ::ffff:127.0.0.1 leaves as IPv4 and meets the same rule. The tag names the
// daemon's process (its process id namespace, id and start time) and the port,
// "morvane-hostd:ns={namespace}:pid={pid}:start={start}:port={port}", so that a rule whose
// daemon ended without taking it down (killed) is found and removed the next time any daemon
// of the same namespace raises a wall, and a rule of a daemon still running is never touched. iptables runs as a child with its arguments, never through a
// shell, and within IPTABLES_LIMIT.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

using schema_error::Result;
using schema_error::Status;

// The longest one run of iptables may take; it is killed then.
inline constexpr std::chrono::seconds IPTABLES_LIMIT{10};

class PortWall {
public:
    // Raises the wall around 127.0.0.1:{port}, after removing the walls that are left over
    // (remove_stale_walls). Fails with "wall port {port}" and the reason: the daemon is not
    // root, no iptables, or iptables failed (with what it wrote).
    static Result<PortWall> raise(std::uint16_t port);

    PortWall(PortWall&& other) noexcept;
    PortWall& operator=(PortWall&& other) noexcept;
    PortWall(const PortWall&) = delete;
    PortWall& operator=(const PortWall&) = delete;
    // Takes the wall down (runs iptables, within IPTABLES_LIMIT); a failure is logged, and a
    // rule left behind is removed as stale by the next wall raised.
    ~PortWall();

    std::uint16_t port() const { return port_; }
    const std::string& tag() const { return tag_; }
    // Connections the wall reset since the last call. Fails with "read the wall of port
    // {port}".
    Result<std::uint64_t> take_rejected();

private:
    PortWall(std::uint16_t port, std::string tag) : port_(port), tag_(std::move(tag)) {}
    void lower();

    std::uint16_t port_ = 0;
    std::string tag_;  // empty once moved from
    std::uint64_t counted_ = 0;
};

// The tag of this process's wall around `port`.
std::string wall_tag(std::uint16_t port);

// One wall rule found in the OUTPUT chain: its tag and its arguments as iptables lists them.
struct WallRule {
    std::string tag;
    std::vector<std::string> args;  // "-A", "OUTPUT", ... without the counters
    std::uint64_t packets = 0;
};

// The wall rules (those tagged "morvane-hostd:...") of the OUTPUT chain, with their counters.
// Fails with "list the OUTPUT chain".
Result<std::vector<WallRule>> wall_rules();

// Removes the walls of daemons that have ended (their process is gone, or its id now names
// a process started at another time), and this process's walls around ports it no longer
// walls. Walls of every daemon still running are left alone.
Status remove_stale_walls();

}  // namespace morvane::host_core::builder
