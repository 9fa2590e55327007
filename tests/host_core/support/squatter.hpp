#pragma once
// Another local user who took a loopback port first: uid 65534 (nobody) when the tests
// run as root, otherwise another process of the test. It listens on 127.0.0.1 at the
// port (or on the address it is given) and keeps whatever it is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

#include "host_core/builder/process.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder::testing {

class Squatter {
public:
    // Starts the listener and waits until it listens; fails the test when it cannot.
    void start(std::uint16_t port, std::string address = "127.0.0.1");
    // Starts a listener that tries to bind 127.0.0.1:port every millisecond (for up to
    // 20 s) until it can, the way an attacker waits for a port to come free; returns
    // once it is trying. `listening` tells when it has the port.
    void lie_in_wait(std::uint16_t port);
    bool listening() const;

    // The user it runs as, and its process.
    uid_t uid() const;
    pid_t pid() const { return process_ ? process_->pid().value_or(0) : 0; }
    // How many connections it accepted, and the bytes they carried.
    std::size_t connections() const;
    std::string received() const;

private:
    void launch(std::uint16_t port, std::string address, bool wait);

    TempDir dir_;
    UniqueFd log_;
    std::optional<Child> process_;  // killed when the squatter is dropped
};

}  // namespace morvane::host_core::builder::testing
