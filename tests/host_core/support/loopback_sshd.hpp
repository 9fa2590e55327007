#pragma once
// A real OpenSSH server on 127.0.0.1 for the tunnel tests, with its own host key,
// configuration and one authorised client key, started and stopped by the test. It forwards
// TCP only: the tunnel's Unix sockets are on the client's side, and the server needs nothing
// beyond what a TCP forward needs.

#include <cstdint>
#include <optional>
#include <string>

#include "host_core/builder/neighbours.hpp"
#include "host_core/builder/process.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder::testing {

class LoopbackSshd {
public:
    // Generates the keys and starts sshd; fails the test when it cannot.
    void start();

    std::uint16_t port() const { return port_; }
    // Tunnel parameters that log in as the current user and trust this server.
    HomeBuilderTunnel tunnel(std::string auth_target) const;
    // The public key of a host key this server does not have.
    std::string other_host_key() const;
    std::string log() const;
    // Ends every client's session on the server side (SIGKILL to the server's process for
    // each connection), as a dropped link or a restarted server would; how many it ended.
    int drop_sessions() const;

private:
    // Starts sshd on `port`; leaves sshd_ empty when it ended instead (the port was taken).
    void listen_on(std::uint16_t port);

    TempDir dir_;
    std::uint16_t port_ = 0;
    UniqueFd log_;
    std::optional<Child> sshd_;  // killed when the server is dropped
};

}  // namespace morvane::host_core::builder::testing
