#include "host_core/builder/link/connection_ends.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <algorithm>
#include <set>

#include "host_core/builder/link/port_holder.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace {

// How often the socket table is read while a connection waits to be accepted: at once
// again, then less and less often.
constexpr std::chrono::milliseconds ACCEPT_POLL_FIRST{1};
constexpr std::chrono::milliseconds ACCEPT_POLL_LAST{50};

TcpEnd loopback_end(std::uint16_t port) { return TcpEnd{{127, 0, 0, 1}, port}; }

}  // namespace

runtime::Task<std::optional<std::string>> not_accepted_by(pid_t pid, std::uint16_t client_port, std::uint16_t port,
                                                          std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (auto pause = ACCEPT_POLL_FIRST;; pause = std::min(pause * 2, ACCEPT_POLL_LAST)) {
        // The port's end of our connection.
        const auto accepted = tcp_connection(loopback_end(port), loopback_end(client_port));
        if (!accepted) co_return schema_error::context_error(accepted.error(), "read the socket table").display();
        if (!*accepted) co_return fmt::format("the connection to port {} was closed", port);
        // It has a descriptor, and so an inode, only once a process has accepted it; until
        // then it is held by its listener's owner.
        if ((*accepted)->inode != 0) {
            if (socket_inodes(pid).contains((*accepted)->inode)) co_return std::nullopt;
            co_return fmt::format("a connection to port {} was accepted by another process than the builder-loop",
                                  port);
        }
        // Waiting to be accepted: the kernels that name the listener's owner here show
        // another user's listener at once.
        const uid_t holder = (*accepted)->uid;
        if (holder != 0 && holder != ::geteuid()) {
            co_return port_holder_problem(PortHolder{PortHolder::Kind::Other, holder, {}}, port);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_return fmt::format("the builder-loop did not accept a connection on port {} within {:g} s", port,
                                  std::chrono::duration<double>(wait).count());
        }
        co_await runtime::sleep_for(pause);
    }
}

Result<std::optional<ConnectionMaker>> connection_maker(pid_t pid, const TcpEnd& client, const TcpEnd& server) {
    // The maker's end of the connection.
    const auto made = tcp_connection(client, server);
    if (!made) return std::unexpected(schema_error::context_error(made.error(), "read the socket table"));
    // An end without an inode has no descriptor left: its maker has closed it.
    if (!*made || (*made)->inode == 0) return std::nullopt;
    ConnectionMaker maker{(*made)->uid, false};
    // The builder-loop runs as the daemon's own user, so another user's socket is none of
    // its descriptors, and its descriptors are read only for a socket of that user.
    if (maker.uid == ::geteuid()) maker.the_process = socket_inodes(pid).contains((*made)->inode);
    return maker;
}

Result<std::vector<std::optional<ConnectionMaker>>> connection_makers(pid_t pid, const std::vector<TcpEnd>& clients,
                                                                      std::uint16_t port) {
    // The makers' ends, looked up together.
    const auto ends = tcp_connections(clients, loopback_end(port));
    if (!ends) return std::unexpected(schema_error::context_error(ends.error(), "read the socket table"));
    std::vector<std::optional<ConnectionMaker>> makers(clients.size());
    std::optional<std::set<std::uint64_t>> inodes;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto& end = (*ends)[i];
        // An end without an inode has no descriptor left: its maker has closed it.
        if (!end || end->inode == 0) continue;
        ConnectionMaker maker{end->uid, false};
        // The builder-loop runs as the daemon's own user, so another user's socket is none
        // of its descriptors, and its descriptors are read, once, only for a socket of
        // that user.
        if (maker.uid == ::geteuid()) {
            if (!inodes) inodes = socket_inodes(pid);
            maker.the_process = inodes->contains(end->inode);
        }
        makers[i] = maker;
    }
    return makers;
}

Result<std::vector<StrangerConnection>> strangers_on(std::uint16_t port) {
    const auto failed = [](std::error_code ec) {
        return std::unexpected(schema_error::context_error(ec, "read the socket table"));
    };
    // The port's ends: every open connection on it but its listener, to whichever address of
    // the host's it came, IPv4 or IPv6. A maker on another host has no end in this table and
    // is none of these.
    const auto ends = tcp_sockets(port, ANY_STATE & ~(LISTENING | (1u << TCP_TIME_WAIT) | (1u << TCP_CLOSE)));
    if (!ends) return failed(ends.error());
    std::vector<TcpSocket> port_ends;
    std::vector<TcpLink> makers;
    for (const TcpSocket& end : *ends) {
        port_ends.push_back(end);
        makers.push_back(TcpLink{remote_end(end), local_end(end)});
    }
    const auto made = tcp_connections(makers);
    if (!made) return failed(made.error());
    std::vector<StrangerConnection> strangers;
    // This user's makers' ends that are none of this process's descriptors now: they are
    // strangers only if they are still there after the descriptors were read, or they may
    // be this process's own, closed in between.
    std::vector<std::size_t> unsure;
    std::optional<std::set<std::uint64_t>> own;
    for (std::size_t i = 0; i < port_ends.size(); ++i) {
        const auto& maker = (*made)[i];
        if (!maker) continue;
        if (maker->uid != ::geteuid()) {
            strangers.push_back(StrangerConnection{port_ends[i], *maker});
        } else if (maker->inode != 0) {
            if (!own) own = socket_inodes(::getpid());
            if (!own->contains(maker->inode)) unsure.push_back(i);
        }
    }
    if (unsure.empty()) return strangers;
    std::vector<TcpLink> again;
    for (const std::size_t i : unsure) again.push_back(makers[i]);
    const auto still = tcp_connections(again);
    if (!still) return failed(still.error());
    for (std::size_t k = 0; k < unsure.size(); ++k) {
        const auto& maker = (*still)[k];
        if (maker && maker->inode == (*made)[unsure[k]]->inode) {
            strangers.push_back(StrangerConnection{port_ends[unsure[k]], *maker});
        }
    }
    return strangers;
}

}  // namespace morvane::host_core::builder
