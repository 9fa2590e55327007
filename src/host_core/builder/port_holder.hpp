#pragma once
// Who would receive a connection to 127.0.0.1 on a TCP port: the listening sockets bound
// there or to a wildcard address, read from the kernel's socket tables
// (/proc/net/tcp, /proc/net/tcp6) and matched against the descriptors of a process. The
// tunnel and the queue probe talk to the builder-loop's port only while it is the
// builder-loop that holds it, never another local user who took the port first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace morvane::host_core::builder {

// A listening socket that a connection to 127.0.0.1:port could reach.
struct Listener {
    std::uint64_t inode = 0;
    uid_t uid = 0;

    bool operator==(const Listener&) const = default;
};

// The listeners on `port` in one socket table's text (the format of /proc/net/tcp and
// /proc/net/tcp6): bound to 127.0.0.1, 0.0.0.0, ::, ::ffff:127.0.0.1 or ::ffff:0.0.0.0.
// Lines that do not parse are skipped.
std::vector<Listener> loopback_listeners(std::string_view table, std::uint16_t port);

struct PortHolder {
    enum class Kind {
        Nobody,   // nothing listens there
        Process,  // every listener belongs to the process
        Other,    // a listener belongs to someone else
    };
    Kind kind = Kind::Nobody;
    uid_t other_uid = 0;  // the owner of a listener that is not the process's (Kind::Other)
};

// Looks at the port now, for the process `pid` (with none, every listener is another's).
// `proc` is the proc file system's root.
PortHolder port_holder(std::optional<pid_t> pid, std::uint16_t port, const std::filesystem::path& proc = "/proc");

// "the builder-loop does not listen on port {port}" or "port {port} is held by another
// process (uid {uid})"; absent for Kind::Process.
std::optional<std::string> port_holder_problem(const PortHolder& holder, std::uint16_t port);

}  // namespace morvane::host_core::builder
