#include "host_core/builder/link/socket_table.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host_core/builder/process.hpp"
#include "host_core/os_error.hpp"

namespace morvane::host_core::builder {
namespace {

constexpr SocketAddress V4_LOOPBACK = {127, 0, 0, 1};
constexpr SocketAddress ANY = {};
constexpr SocketAddress V6_MAPPED_LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr SocketAddress V6_MAPPED_ANY = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
constexpr SocketAddress V6_LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// An IPv6 address that stands for an IPv4 one (::ffff:a.b.c.d).
bool is_v4_mapped(const SocketAddress& address) {
    return std::all_of(address.begin(), address.begin() + 10, [](unsigned char b) { return b == 0; }) &&
           address[10] == 0xff && address[11] == 0xff;
}

struct DumpRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

// One answer of the dump: the socket's record and the attributes after it.
TcpSocket from_message(const char* data, std::size_t length) {
    inet_diag_msg msg{};
    std::memcpy(&msg, data, sizeof msg);
    TcpSocket socket;
    socket.family = msg.idiag_family;
    std::memcpy(socket.local.data(), msg.id.idiag_src, sizeof msg.id.idiag_src);
    std::memcpy(socket.remote.data(), msg.id.idiag_dst, sizeof msg.id.idiag_dst);
    socket.local_port = ntohs(msg.id.idiag_sport);
    socket.remote_port = ntohs(msg.id.idiag_dport);
    socket.state = msg.idiag_state;
    socket.uid = msg.idiag_uid;
    socket.inode = msg.idiag_inode;
    socket.cookie = {msg.id.idiag_cookie[0], msg.id.idiag_cookie[1]};
    socket.interface = msg.id.idiag_if;
    // The kernel reports IPV6_V6ONLY for listening and bound-only IPv6 sockets.
    for (std::size_t at = NLMSG_ALIGN(sizeof msg); at + sizeof(rtattr) <= length;) {
        rtattr attribute{};
        std::memcpy(&attribute, data + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > length) break;
        if (attribute.rta_type == INET_DIAG_SKV6ONLY && attribute.rta_len > RTA_LENGTH(0)) {
            socket.v6_only = data[at + RTA_LENGTH(0)] != 0;
        }
        at += RTA_ALIGN(attribute.rta_len);
    }
    return socket;
}

// The states of an open connection, from the moment it is made until both sides have
// closed it (TIME_WAIT left out).
constexpr std::uint32_t OPEN = (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_SYN_RECV) |
                               (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2) | (1u << TCP_CLOSE_WAIT) |
                               (1u << TCP_LAST_ACK) | (1u << TCP_CLOSING) | (1u << 12 /* TCP_NEW_SYN_RECV */);

DumpRequest request_for(int family, std::uint32_t states, bool dump) {
    DumpRequest request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    request.header.nlmsg_seq = 1;
    request.request.sdiag_family = static_cast<std::uint8_t>(family);
    request.request.sdiag_protocol = IPPROTO_TCP;
    request.request.idiag_states = states;
    request.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return request;
}

// Sends `request` and adds the sockets of the answer to `out`: every message of a dump up to
// its end, or the one socket of a lookup.
std::error_code ask_kernel(const DumpRequest& request, std::vector<TcpSocket>& out) {
    UniqueFd link(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!link) return last_error();
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(link.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return last_error();
    }
    const bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) != 0;
    // A lookup's one answer is a few hundred bytes.
    std::vector<char> buffer(dump ? 32 * 1024 : 4 * 1024);
    while (true) {
        const ssize_t n = ::recv(link.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        if (n == 0) return std::make_error_code(std::errc::protocol_error);
        const auto received = static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= received;) {
            nlmsghdr header{};
            std::memcpy(&header, buffer.data() + at, sizeof header);
            if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > received) break;
            const char* body = buffer.data() + at + NLMSG_HDRLEN;
            const std::size_t body_length = header.nlmsg_len - NLMSG_HDRLEN;
            if (header.nlmsg_type == NLMSG_DONE) return {};
            if (header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr failure{};
                std::memcpy(&failure, body, std::min(sizeof failure, body_length));
                return std::error_code(-failure.error, std::generic_category());
            }
            if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY && body_length >= sizeof(inet_diag_msg)) {
                out.push_back(from_message(body, body_length));
                if (!dump) return {};
            }
            at += NLMSG_ALIGN(header.nlmsg_len);
        }
    }
}

std::error_code dump_family(int family, std::uint16_t port, std::uint32_t states, std::vector<TcpSocket>& out) {
    DumpRequest request = request_for(family, states, true);
    request.request.id.idiag_sport = htons(port);
    std::vector<TcpSocket> found;
    const std::error_code ec = ask_kernel(request, found);
    // The port in the request narrows the dump on the kernels that read it there.
    for (const TcpSocket& socket : found) {
        if (socket.local_port == port && (states & (1u << socket.state)) != 0) out.push_back(socket);
    }
    return ec;
}

}  // namespace

std::expected<std::vector<TcpSocket>, std::error_code> tcp_sockets(std::uint16_t port, std::uint32_t states) {
    std::vector<TcpSocket> out;
    for (const int family : {AF_INET, AF_INET6}) {
        // A kernel built without IPv6 has no IPv6 sockets to list.
        const std::error_code ec = dump_family(family, port, states, out);
        if (ec && !(family == AF_INET6 && ec == std::errc::no_such_file_or_directory)) return std::unexpected(ec);
    }
    return out;
}

namespace {

// A lookup of the one connection between `local` and `remote`.
DumpRequest lookup_request(const TcpEnd& local, const TcpEnd& remote) {
    DumpRequest request = request_for(local.family, OPEN, false);
    request.request.id.idiag_sport = htons(local.port);
    request.request.id.idiag_dport = htons(remote.port);
    // The kernel finds a socket tied to an interface only when asked on that interface.
    request.request.id.idiag_if = local.interface;
    const std::size_t size = local.family == AF_INET6 ? 16 : 4;
    std::memcpy(request.request.id.idiag_src, local.address.data(), size);
    std::memcpy(request.request.id.idiag_dst, remote.address.data(), size);
    return request;
}

// True when the kernel's answer to the lookup of `link` is that connection: without it the
// kernel answers with a listener on the local port, or with what is left of the connection
// in TIME_WAIT.
bool is_the_connection(const TcpSocket& socket, const TcpLink& link) {
    return (OPEN & (1u << socket.state)) != 0 && socket.local_port == link.local.port &&
           socket.remote_port == link.remote.port;
}

}  // namespace

namespace {

// One end of a connection of a socket of `family`: an IPv4 address is the last four bytes of
// its mapped IPv6 form.
TcpEnd end_of(int family, const SocketAddress& address, std::uint16_t port, std::uint32_t interface) {
    TcpEnd end;
    end.port = port;
    end.interface = interface;
    if (family == AF_INET6 && !is_v4_mapped(address)) {
        end.family = AF_INET6;
        end.address = address;
    } else {
        std::memcpy(end.address.data(), address.data() + (family == AF_INET ? 0 : 12), 4);
    }
    return end;
}

}  // namespace

TcpEnd local_end(const TcpSocket& socket) {
    return end_of(socket.family, socket.local, socket.local_port, socket.interface);
}

TcpEnd remote_end(const TcpSocket& socket) {
    return end_of(socket.family, socket.remote, socket.remote_port, socket.interface);
}

std::expected<std::optional<TcpSocket>, std::error_code> tcp_connection(const TcpEnd& local, const TcpEnd& remote) {
    // IPv4 sockets and IPv6 ones with mapped addresses share the kernel's table of
    // connections, and an IPv4 lookup finds either.
    std::vector<TcpSocket> found;
    if (const std::error_code ec = ask_kernel(lookup_request(local, remote), found); ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(ec);
    }
    if (found.empty() || !is_the_connection(found.front(), TcpLink{local, remote})) return std::nullopt;
    return found.front();
}

std::expected<std::vector<std::optional<TcpSocket>>, std::error_code> tcp_connections(const std::vector<TcpEnd>& locals,
                                                                                       const TcpEnd& remote) {
    std::vector<TcpLink> links;
    links.reserve(locals.size());
    for (const TcpEnd& local : locals) links.push_back(TcpLink{local, remote});
    return tcp_connections(links);
}

namespace {

// An IPv6 link-local address (fe80::/10): it means something only on one interface.
bool link_local(const TcpEnd& end) {
    return end.family == AF_INET6 && end.address[0] == 0xfe && (end.address[1] & 0xc0) == 0x80;
}

// The indexes of the host's interfaces.
std::vector<std::uint32_t> interface_indexes() {
    std::vector<std::uint32_t> indexes;
    if (struct if_nameindex* all = ::if_nameindex()) {
        for (const struct if_nameindex* one = all; one->if_index != 0; ++one) indexes.push_back(one->if_index);
        ::if_freenameindex(all);
    }
    return indexes;
}

std::expected<std::vector<std::optional<TcpSocket>>, std::error_code> look_up(const std::vector<TcpLink>& links);

}  // namespace

std::expected<std::vector<std::optional<TcpSocket>>, std::error_code> tcp_connections(const std::vector<TcpLink>& links) {
    auto found = look_up(links);
    if (!found) return found;
    // Link-local connections not found on the interface asked: on each other one.
    std::vector<std::size_t> unfound;
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (!(*found)[i] && (link_local(links[i].local) || link_local(links[i].remote))) unfound.push_back(i);
    }
    if (unfound.empty()) return found;
    std::vector<TcpLink> again;
    std::vector<std::size_t> asked;
    for (const std::uint32_t index : interface_indexes()) {
        for (const std::size_t i : unfound) {
            if (links[i].local.interface == index) continue;
            TcpLink link = links[i];
            link.local.interface = index;
            again.push_back(link);
            asked.push_back(i);
        }
    }
    const auto more = look_up(again);
    if (!more) return std::unexpected(more.error());
    for (std::size_t k = 0; k < again.size(); ++k) {
        if ((*more)[k] && !(*found)[asked[k]]) (*found)[asked[k]] = (*more)[k];
    }
    return found;
}

namespace {

std::expected<std::vector<std::optional<TcpSocket>>, std::error_code> look_up(const std::vector<TcpLink>& links) {
    std::vector<std::optional<TcpSocket>> found(links.size());
    if (links.empty()) return found;
    UniqueFd link(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!link) return std::unexpected(last_error());
    // The kernel answers each lookup as it is sent, into this socket's buffer: a lost
    // answer would leave the wait below without end.
    const timeval patience{1, 0};
    ::setsockopt(link.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    // Lookups sent together, few enough that their answers fit the socket's buffer.
    constexpr std::size_t TOGETHER = 32;
    std::vector<DumpRequest> requests;
    std::vector<char> buffer(64 * 1024);
    for (std::size_t first = 0; first < links.size(); first += TOGETHER) {
        const std::size_t count = std::min(TOGETHER, links.size() - first);
        requests.clear();
        for (std::size_t i = first; i < first + count; ++i) {
            DumpRequest request = lookup_request(links[i].local, links[i].remote);
            request.header.nlmsg_seq = static_cast<std::uint32_t>(i + 1);
            requests.push_back(request);
        }
        const std::size_t bytes = requests.size() * sizeof(DumpRequest);
        if (::sendto(link.get(), requests.data(), bytes, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            return std::unexpected(last_error());
        }
        for (std::size_t answered = 0; answered < count;) {
            const ssize_t n = ::recv(link.get(), buffer.data(), buffer.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(last_error());
            if (n == 0) return std::unexpected(std::make_error_code(std::errc::protocol_error));
            const auto received = static_cast<std::size_t>(n);
            for (std::size_t at = 0; at + sizeof(nlmsghdr) <= received;) {
                nlmsghdr header{};
                std::memcpy(&header, buffer.data() + at, sizeof header);
                if (header.nlmsg_len < sizeof header || at + header.nlmsg_len > received) break;
                const char* body = buffer.data() + at + NLMSG_HDRLEN;
                const std::size_t body_length = header.nlmsg_len - NLMSG_HDRLEN;
                at += NLMSG_ALIGN(header.nlmsg_len);
                const std::size_t index = header.nlmsg_seq - 1;
                if (header.nlmsg_seq == 0 || index < first || index >= first + count) continue;
                ++answered;
                if (header.nlmsg_type == NLMSG_ERROR) {
                    nlmsgerr failure{};
                    std::memcpy(&failure, body, std::min(sizeof failure, body_length));
                    // Nothing of that connection is left.
                    if (failure.error == 0 || failure.error == -ENOENT) continue;
                    return std::unexpected(std::error_code(-failure.error, std::generic_category()));
                }
                if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || body_length < sizeof(inet_diag_msg)) continue;
                TcpSocket socket = from_message(body, body_length);
                if (is_the_connection(socket, links[index])) found[index] = socket;
            }
        }
    }
    return found;
}

}  // namespace

std::error_code destroy_socket(const TcpSocket& socket) {
    DumpRequest request = request_for(socket.family, ANY_STATE, false);
    request.header.nlmsg_type = SOCK_DESTROY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.request.id.idiag_sport = htons(socket.local_port);
    request.request.id.idiag_dport = htons(socket.remote_port);
    std::memcpy(request.request.id.idiag_src, socket.local.data(), sizeof request.request.id.idiag_src);
    std::memcpy(request.request.id.idiag_dst, socket.remote.data(), sizeof request.request.id.idiag_dst);
    request.request.id.idiag_cookie[0] = socket.cookie[0];
    request.request.id.idiag_cookie[1] = socket.cookie[1];
    request.request.id.idiag_if = socket.interface;
    std::vector<TcpSocket> none;
    const std::error_code ec = ask_kernel(request, none);
    // Gone already.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return ec;
}

bool takes_loopback(const TcpSocket& socket) {
    if (socket.family == AF_INET) return socket.local == V4_LOOPBACK || socket.local == ANY;
    if (socket.local == ANY) return !socket.v6_only;
    return socket.local == V6_MAPPED_LOOPBACK || socket.local == V6_MAPPED_ANY;
}

bool loopback_only(const TcpSocket& socket) {
    if (socket.family == AF_INET) return socket.local[0] == 127;
    if (is_v4_mapped(socket.local)) return socket.local[12] == 127;
    return socket.local == V6_LOOPBACK;
}

std::string local_address_text(const TcpSocket& socket) {
    char text[INET6_ADDRSTRLEN] = {};
    if (socket.family == AF_INET) {
        ::inet_ntop(AF_INET, socket.local.data(), text, sizeof text);
        return fmt::format("{}:{}", text, socket.local_port);
    }
    ::inet_ntop(AF_INET6, socket.local.data(), text, sizeof text);
    return fmt::format("[{}]:{}", text, socket.local_port);
}

}  // namespace morvane::host_core::builder
