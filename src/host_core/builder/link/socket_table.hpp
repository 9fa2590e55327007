#pragma once
// The kernel's table of TCP sockets, read through the socket-diagnostics netlink interface
// (NETLINK_SOCK_DIAG): who listens on a port, who holds a bound socket there, and whose
// socket either end of a given connection is. Unlike /proc/net/tcp6, it tells an IPv6
// listener that takes IPv4 connections apart from one that takes IPv6 ones only
// (IPV6_V6ONLY).

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <netinet/in.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace morvane::host_core::builder {

// An address in network byte order; an IPv4 one fills the first four bytes.
using SocketAddress = std::array<unsigned char, 16>;

struct TcpSocket {
    int family = 0;  // AF_INET or AF_INET6
    SocketAddress local{};
    std::uint16_t local_port = 0;
    SocketAddress remote{};
    std::uint16_t remote_port = 0;
    std::uint8_t state = 0;  // the kernel's TCP state (TCP_LISTEN, TCP_ESTABLISHED, ...)
    uid_t uid = 0;
    // 0 while a connection waits in its listener's queue: it has no descriptor before it
    // is accepted.
    std::uint64_t inode = 0;
    bool v6_only = false;  // an IPv6 socket that takes no IPv4 connections
    // The interface the socket is tied to (0 for none): a connection to or from an IPv6
    // link-local address is tied to the interface of its scope.
    std::uint32_t interface = 0;
    std::array<std::uint32_t, 2> cookie{};  // the kernel's name for the socket
};

// State masks for `tcp_sockets` (bit 1 << state).
inline constexpr std::uint32_t LISTENING = 1u << 10;  // TCP_LISTEN
inline constexpr std::uint32_t ANY_STATE = ~0u;     // bound-only sockets too, where the kernel lists them

// One end of a connection. An IPv4 address fills the first four bytes; an IPv6 socket's
// IPv4-mapped address is taken as the IPv4 address it stands for, since such a connection
// is IPv4 in the kernel's table.
struct TcpEnd {
    SocketAddress address{};
    std::uint16_t port = 0;
    int family = AF_INET;
    std::uint32_t interface = 0;  // the interface a link-local end is tied to, 0 for none
};

// The socket's own end, and its peer's, with an IPv4-mapped address as IPv4; both tied to
// the socket's interface.
TcpEnd local_end(const TcpSocket& socket);
TcpEnd remote_end(const TcpSocket& socket);

// One connection looked up by both of its ends.
struct TcpLink {
    TcpEnd local;
    TcpEnd remote;
};

// Every TCP socket, IPv4 and IPv6, whose local port is `port` and whose state is in `states`.
std::expected<std::vector<TcpSocket>, std::error_code> tcp_sockets(std::uint16_t port, std::uint32_t states);

// The socket whose own end is `local` and whose peer is `remote` (IPv4 ends find IPv6
// sockets with the addresses mapped too), while the connection is open (closing included,
// TIME_WAIT not); absent when there is none. The kernel looks it up directly, so this costs the same however many
// sockets the machine has.
std::expected<std::optional<TcpSocket>, std::error_code> tcp_connection(const TcpEnd& local, const TcpEnd& remote);

// `tcp_connection` for many connections to one `remote` end at once, in the order of
// `locals`: the lookups go to the kernel together on one socket, so the cost is in
// proportion to the connections asked about, not to every connection the port has.
std::expected<std::vector<std::optional<TcpSocket>>, std::error_code> tcp_connections(const std::vector<TcpEnd>& locals,
                                                                                       const TcpEnd& remote);
// The same for connections each to a `remote` of its own, of either family. A connection
// between IPv6 link-local addresses that is not found tied to the interface its `local`
// names is looked for on each of the host's interfaces: its maker's socket is tied to the
// interface it left through, which two interfaces on one link make another than the one it
// came in on.
std::expected<std::vector<std::optional<TcpSocket>>, std::error_code> tcp_connections(const std::vector<TcpLink>& links);

// Ends the socket now, as a reset would (SOCK_DESTROY): its owner's next call on it fails
// and its descriptor, if any, holds nothing more. Needs CAP_NET_ADMIN.
std::error_code destroy_socket(const TcpSocket& socket);

// True when a connection to 127.0.0.1 on the socket's port could come to the socket's local
// address: 127.0.0.1 or 0.0.0.0, or on IPv6 their mapped forms, or "::" without IPV6_V6ONLY.
bool takes_loopback(const TcpSocket& socket);

// True when only this host can reach the socket's local address: one of 127.0.0.0/8 (or
// its IPv4-mapped form) or ::1. A wildcard or any other address of the host's is reached
// from other hosts too.
bool loopback_only(const TcpSocket& socket);

// The socket's local address and port as a person writes them: "127.0.0.1:8844",
// "0.0.0.0:8844", "[::]:8844", "[::ffff:127.0.0.1]:8844".
std::string local_address_text(const TcpSocket& socket);

}  // namespace morvane::host_core::builder
