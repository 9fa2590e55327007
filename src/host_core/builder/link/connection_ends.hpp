#pragma once
// Whose socket is at the other end of a loopback connection, read from the kernel's socket
// table and matched against the descriptors of the builder-loop. A connection the daemon
// makes to the builder port carries nothing until the builder-loop itself has accepted it;
// a connection that reaches a port the daemon holds for the builder-loop is passed on only
// when the builder-loop itself made it. Either way another local process (another user's,
// a child of the builder-loop, a process of the daemon's own user) never gets in between.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host_core/builder/link/socket_table.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

using schema_error::Result;

// Why the connection from our port `client_port` to 127.0.0.1:`port` was not accepted by
// the process `pid`; absent when it was. Until a process accepts it, the connection waits
// in its listener's queue, for at most `wait`. The reasons: "the connection to port {port}
// was closed", "a connection to port {port} was accepted by another process than the
// builder-loop", "port {port} is held by another process (uid {uid})", "the builder-loop
// did not accept a connection on port {port} within {wait} s", or the failure to "read the
// socket table".
runtime::Task<std::optional<std::string>> not_accepted_by(pid_t pid, std::uint16_t client_port, std::uint16_t port,
                                                          std::chrono::milliseconds wait);

// Who made the connection that reached our end `server` from `client`.
struct ConnectionMaker {
    uid_t uid = 0;             // the user whose socket it is
    bool the_process = false;  // the socket is among the process's descriptors
};

// The maker of a connection we accepted, for the process `pid`; absent once the maker has
// closed its end (nobody is left to be answered). Fails with "read the socket table".
Result<std::optional<ConnectionMaker>> connection_maker(pid_t pid, const TcpEnd& client, const TcpEnd& server);

// The makers of many connections accepted on 127.0.0.1:`port`, named by their client ends,
// in the same order: one exchange with the socket table for all of them (tcp_connections),
// and the process's descriptors read at most once. An entry is absent when its maker has
// closed its end. Fails with "read the socket table".
Result<std::vector<std::optional<ConnectionMaker>>> connection_makers(pid_t pid, const std::vector<TcpEnd>& clients,
                                                                      std::uint16_t port);

// A connection to a port that this process did not make: the port's end and the maker's.
struct StrangerConnection {
    TcpSocket port_end;
    TcpSocket maker_end;
};

// The connections to `port` on any address of this host's, IPv4 and IPv6, open now,
// accepted or still in the queue, whose maker's socket is another user's, or one of this
// user's that is not among this process's descriptors. One whose maker's end is this
// user's and has no descriptor left is this process's own, just closed, as far as anyone
// can tell, and is left out. Fails with "read the socket table".
Result<std::vector<StrangerConnection>> strangers_on(std::uint16_t port);

}  // namespace morvane::host_core::builder
