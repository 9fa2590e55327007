#pragma once
// Another local user who took a loopback port first: uid 65534 (nobody) when the tests
// run as root, otherwise another process of the test. It listens on 127.0.0.1 at the
// port (or on the address it is given) and keeps whatever it is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "host_core/builder/process.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder::testing {

class Squatter {
public:
    // Starts the listener and waits until it listens; fails the test when it cannot. An
    // IPv6 address is bound with IPV6_V6ONLY when `v6_only`, else so as to take IPv4
    // connections too.
    void start(std::uint16_t port, std::string address = "127.0.0.1", bool v6_only = false);
    // The same, but a bind or listen that fails is an answer: false.
    bool try_to_listen(std::uint16_t port, std::string address, bool v6_only = false);
    // Starts a listener that tries to bind 127.0.0.1:port every millisecond (for up to
    // 20 s) until it can, the way an attacker waits for a port to come free; returns
    // once it is trying. `listening` tells when it has the port.
    void lie_in_wait(std::uint16_t port);
    // Binds (with SO_REUSEADDR) without listening, and keeps the socket.
    void bind_only(std::uint16_t port, std::string address = "127.0.0.1");
    bool listening() const;

    // The user it runs as, and its process.
    uid_t uid() const;
    pid_t pid() const { return process_ ? process_->pid().value_or(0) : 0; }
    // How many connections it accepted, and the bytes they carried.
    std::size_t connections() const;
    std::string received() const;

private:
    enum class Mode { Now, Wait, Bound };
    void launch(std::uint16_t port, std::string address, Mode mode, bool v6_only);

    TempDir dir_;
    UniqueFd log_;
    std::optional<Child> process_;  // killed when the squatter is dropped
};

// Another local user who keeps trying, for `seconds`, to take each of `ports` the moment it
// comes free: every millisecond it binds 127.0.0.1, 0.0.0.0 and the IPv6 wildcard (taking
// IPv4 too), with SO_REUSEADDR, and listens. A port it gets it holds for `hold` seconds,
// answering every connection as an authorization endpoint that approves everything, then
// lets go, leaves it for `rest` seconds (or it would hold it for good) and tries again. Its
// record is one line per event: "bound {port} {address}", "connection {port}", "received
// {port} {bytes}", "released {port}".
class PollingSquatter {
public:
    void start(const std::vector<std::uint16_t>& ports, double seconds, double hold, double rest);
    // How often it got a port, how many connections reached it there and how many bytes
    // they carried.
    std::size_t bound(std::uint16_t port) const;
    std::size_t connections(std::uint16_t port) const;
    std::size_t bytes_received(std::uint16_t port) const;
    std::string record() const;

private:
    std::size_t count(std::string_view event, std::uint16_t port, bool sum_bytes) const;

    TempDir dir_;
    UniqueFd log_;
    std::optional<Child> process_;
};

// This process listens on 127.0.0.1:`port`, so the port is its own by the socket table, but
// another user's process shares the listening socket and accepts what comes: it reads for up
// to 2 s what each connection carries and records "connection" and "received {bytes}".
class ForeignAcceptor {
public:
    void start(std::uint16_t port);
    // Once it has recorded `connections` connections and what they carried.
    bool saw(std::size_t connections) const;
    std::string record() const;

private:
    TempDir dir_;
    UniqueFd listener_;
    UniqueFd log_;
    std::optional<Child> process_;
};

// Another local user who holds `count` connections to `address`:`port` (IPv6 when the
// address holds a colon) for `seconds`, opening each again the moment the other side closes
// it, and sends each the bytes of `request`. Its record: "opened {n}" every half second and
// at the end, and "received {bytes}" whenever bytes came back.
class ConnectionFlood {
public:
    void start(std::uint16_t port, std::size_t count, double seconds, std::string_view request = "",
               std::string address = "127.0.0.1");
    // Connections it opened so far, and bytes it got back.
    std::size_t opened() const;
    std::size_t bytes_received() const;
    bool finished() const;
    std::string record() const;

private:
    TempDir dir_;
    UniqueFd log_;
    std::optional<Child> process_;
};

// Other local users' processes that each loop, for `seconds`, on a non-blocking connect to
// 127.0.0.1:`port` from a random address of 127/8 and close it at once, as fast as they
// can: the kernel's queue of the port's listener fills unless its owner takes connections
// off as fast. Each process's record ends with "made {n}" (connects tried) and "done".
class ConnectCloseFlood {
public:
    void start(std::uint16_t port, std::size_t processes, double seconds);
    bool finished() const;
    // Connects tried by all processes so far.
    std::size_t made() const;

private:
    TempDir dir_;
    std::vector<UniqueFd> logs_;
    std::vector<Child> processes_;
};

}  // namespace morvane::host_core::builder::testing
