/*
 * Decides whose listeners would take a loopback connection on a port by joining two views of the
 * kernel: the socket table gives each listener's inode, and the links under a process's fd
 * directory give the inodes it holds. A listener whose inode is in both is the process's own. The
 * resulting holder is then turned into text by two independent functions, one for a wrong or
 * absent holder, one for exposure.
 */
#include "host_core/builder/link/port_holder.hpp"

#include <charconv>
#include <fmt/format.h>
#include <string_view>
#include <system_error>

#include "host_core/builder/link/socket_table.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;

std::set<std::uint64_t> socket_inodes(pid_t pid, const fs::path& proc) {
    std::set<std::uint64_t> inodes;
    std::error_code ec;
    // An error ends the walk with what was gathered so far, so a process that is gone or
    // unreadable owns nothing and its listeners count as another's.
    for (fs::directory_iterator it(proc / std::to_string(pid) / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(it->path(), link_ec).native();
        constexpr std::string_view PREFIX = "socket:[";
        // A link reads like "socket:[48213]", which leaves "48213"; files, pipes and descriptors
        // closed since the listing are passed over.
        if (link_ec || !target.starts_with(PREFIX) || !target.ends_with(']')) continue;
        const std::string_view digits = std::string_view(target).substr(PREFIX.size(), target.size() - PREFIX.size() - 1);
        std::uint64_t inode = 0;
        const auto [last, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (parsed == std::errc() && last == digits.data() + digits.size() && !digits.empty()) inodes.insert(inode);
    }
    return inodes;
}

Result<PortHolder> port_holder(std::optional<pid_t> pid, std::uint16_t port, const fs::path& proc) {
    const auto sockets = tcp_sockets(port, LISTENING);
    if (!sockets) return std::unexpected(schema_error::context_error(sockets.error(), "read the socket table"));
    // Filled at the first listener that needs it, then reused, so an unused port costs no walk of
    // the descriptors.
    std::optional<std::set<std::uint64_t>> own;
    const auto owned = [&](const TcpSocket& listener) {
        if (!own) own = pid ? socket_inodes(*pid, proc) : std::set<std::uint64_t>{};
        return own->contains(listener.inode);
    };
    PortHolder holder;
    for (const TcpSocket& listener : *sockets) {
        if (takes_loopback(listener)) {
            // One foreign listener settles it, even beside the process's own.
            if (!owned(listener)) return PortHolder{PortHolder::Kind::Other, listener.uid, {}};
            holder.kind = PortHolder::Kind::Process;
        }
        // Not an else: a wildcard listener both takes loopback and is reachable from elsewhere.
        if (!loopback_only(listener) && owned(listener)) {
            holder.reached_from_elsewhere.push_back(local_address_text(listener));
        }
    }
    if (holder.kind == PortHolder::Kind::Nobody) holder.reached_from_elsewhere.clear();
    return holder;
}

std::optional<std::string> listener_exposure(const PortHolder& holder) {
    if (holder.reached_from_elsewhere.empty()) return std::nullopt;
    std::string text;
    for (const std::string& address : holder.reached_from_elsewhere) {
        if (!text.empty()) text += "; ";
        text += fmt::format("the builder-loop listens on {}, reachable from other hosts", address);
    }
    return text;
}

// Exposure is not a problem here: Kind::Process yields nothing even with addresses listed.
std::optional<std::string> port_holder_problem(const PortHolder& holder, std::uint16_t port) {
    switch (holder.kind) {
        case PortHolder::Kind::Process: return std::nullopt;
        case PortHolder::Kind::Nobody: return fmt::format("the builder-loop does not listen on port {}", port);
        case PortHolder::Kind::Other:
            return fmt::format("port {} is held by another process (uid {})", port, holder.other_uid);
    }
    return std::nullopt;
}

}  // namespace morvane::host_core::builder
