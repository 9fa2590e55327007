#include "host_core/builder/link/connection_ends.hpp"

#include <fmt/format.h>
#include <unistd.h>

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
            co_return port_holder_problem(PortHolder{PortHolder::Kind::Other, holder}, port);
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

}  // namespace morvane::host_core::builder
