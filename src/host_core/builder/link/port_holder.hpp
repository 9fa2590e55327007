#pragma once
// Who would receive a connection to 127.0.0.1 on a TCP port: the listening sockets bound
// there or to an address that takes it (a wildcard, or an IPv6 wildcard that also takes
// IPv4), read from the kernel's socket table and matched against the descriptors of a
// process. An IPv6 listener with IPV6_V6ONLY never receives such a connection and holds
// nothing. The tunnel and the queue probe talk to the builder-loop's port only while it is
// the builder-loop that holds it, never another local user who took the port first.
// Where else the process listens on the port is read from the same table: a listener on a
// wildcard or on an address of the host's other than loopback is reached from other hosts,
// which the daemon's wall (port_wall.hpp) does not keep out.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <sys/types.h>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

using schema_error::Result;

struct PortHolder {
    enum class Kind {
        Nobody,   // nothing listens there
        Process,  // every listener belongs to the process
        Other,    // a listener belongs to someone else
    };
    Kind kind = Kind::Nobody;
    uid_t other_uid = 0;  // the owner of a listener that is not the process's (Kind::Other)
    // The process's own listeners on the port that other hosts can reach, as
    // `local_address_text` writes them ("0.0.0.0:8844", "[::]:8844"), whether or not they
    // take 127.0.0.1.
    std::vector<std::string> reached_from_elsewhere;
};

// Looks at the port now, for the process `pid` (with none, every listener is another's).
// `proc` is the proc file system's root. Fails with "read the socket table" when the
// kernel's table cannot be read.
Result<PortHolder> port_holder(std::optional<pid_t> pid, std::uint16_t port, const std::filesystem::path& proc = "/proc");

// "the builder-loop does not listen on port {port}" or "port {port} is held by another
// process (uid {uid})"; absent for Kind::Process.
std::optional<std::string> port_holder_problem(const PortHolder& holder, std::uint16_t port);

// "the builder-loop listens on {address}, reachable from other hosts" for each of the
// process's listeners that other hosts can reach, joined by "; "; absent when there is none.
std::optional<std::string> listener_exposure(const PortHolder& holder);

// The inodes of the sockets among the process's descriptors.
std::set<std::uint64_t> socket_inodes(pid_t pid, const std::filesystem::path& proc = "/proc");

}  // namespace morvane::host_core::builder
