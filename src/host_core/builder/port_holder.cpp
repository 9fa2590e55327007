#include "host_core/builder/port_holder.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <unistd.h>

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// The state column's value for a listening socket.
constexpr std::string_view TCP_LISTEN = "0A";

using Address = std::array<unsigned char, 16>;

// The addresses whose listeners take connections to 127.0.0.1, in network byte order;
// IPv4 ones fill the first four bytes.
constexpr Address V4_LOOPBACK = {127, 0, 0, 1};
constexpr Address V4_ANY = {};
constexpr Address V6_ANY = {};
constexpr Address V6_MAPPED_LOOPBACK = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
constexpr Address V6_MAPPED_ANY = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

// The whole text must be a number that fits T: "1F90" in base 16 gives 8080 for a 16-bit port,
// while "12x" in base 10 or a port of "1F900" gives nothing.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The kernel prints an address as 32-bit words in hexadecimal, each the word's value in
// this machine's byte order; copying the values back gives the bytes in network order.
std::optional<std::pair<Address, std::size_t>> parse_address(std::string_view hex) {
    // Eight digits are an IPv4 address of one word, 32 an IPv6 address of four words.
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    Address bytes{};
    for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
        const auto value = parse_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
        if (!value) return std::nullopt;
        // On a little-endian machine "0100007F" has the value 0x0100007F, which lies in memory as
        // 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    return std::pair{bytes, hex.size() / 2};
}

// The length is needed because the IPv4 and IPv6 wildcards are both sixteen zero bytes here. The
// mapped forms count because an IPv6 socket that also takes IPv4 connections sees them under
// ::ffff: addresses.
bool reaches_loopback(const Address& address, std::size_t length) {
    if (length == 4) return address == V4_LOOPBACK || address == V4_ANY;
    return address == V6_ANY || address == V6_MAPPED_LOOPBACK || address == V6_MAPPED_ANY;
}

// Runs of blanks count as one separator and leading ones are skipped, so the table's indentation
// does not shift the column numbers. The results are views into `line` and must not outlive its
// text.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A file that cannot be opened reads as empty, so a missing tcp6 table simply adds no listeners.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The inodes of the sockets among the process's descriptors.
std::set<std::uint64_t> socket_inodes(pid_t pid, const fs::path& proc) {
    // Stays empty when the process is gone or its descriptors may not be listed; the listeners on
    // the port then count as someone else's.
    std::set<std::uint64_t> inodes;
    std::error_code ec;
    for (fs::directory_iterator it(proc / std::to_string(pid) / "fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        const std::string target = fs::read_symlink(it->path(), link_ec).native();
        constexpr std::string_view PREFIX = "socket:[";
        // A descriptor closed since it was listed fails to resolve and is skipped, as are links to
        // files and pipes.
        if (link_ec || !target.starts_with(PREFIX) || !target.ends_with(']')) continue;
        // "socket:[48213]" has 14 characters; without the prefix's 8 and the closing bracket,
        // "48213" remains. Both checks above passing means at least nine characters, so the length
        // cannot wrap below zero.
        const auto inode = parse_number<std::uint64_t>(
            std::string_view(target).substr(PREFIX.size(), target.size() - PREFIX.size() - 1), 10);
        if (inode) inodes.insert(*inode);
    }
    return inodes;
}

}  // namespace

std::vector<Listener> loopback_listeners(std::string_view table, std::uint16_t port) {
    std::vector<Listener> out;
    std::size_t start = 0;
    while (start < table.size()) {
        auto end = table.find('\n', start);
        if (end == std::string_view::npos) end = table.size();
        const auto columns = fields(table.substr(start, end - start));
        start = end + 1;
        // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout, inode
        if (columns.size() < 10 || columns[3] != TCP_LISTEN) continue;
        const auto local = columns[1];
        const auto colon = local.find(':');
        if (colon == std::string_view::npos) continue;
        const auto address = parse_address(local.substr(0, colon));
        const auto local_port = parse_number<std::uint16_t>(local.substr(colon + 1), 16);
        // The two queue sizes share one column, as do the timer and its expiry, which puts the uid
        // at index 7 and the inode at 9.
        const auto uid = parse_number<uid_t>(columns[7], 10);
        const auto inode = parse_number<std::uint64_t>(columns[9], 10);
        if (!address || !local_port || !uid || !inode || *inode == 0) continue;
        if (*local_port != port || !reaches_loopback(address->first, address->second)) continue;
        out.push_back(Listener{*inode, *uid});
    }
    return out;
}

PortHolder port_holder(std::optional<pid_t> pid, std::uint16_t port, const fs::path& proc) {
    std::vector<Listener> listeners = loopback_listeners(read_all(proc / "net" / "tcp"), port);
    const auto v6 = loopback_listeners(read_all(proc / "net" / "tcp6"), port);
    listeners.insert(listeners.end(), v6.begin(), v6.end());
    if (listeners.empty()) return {};
    // The descriptors are read after the tables, so a listener that the process opens in between
    // is not mistaken for a stranger's.
    const auto own = pid ? socket_inodes(*pid, proc) : std::set<std::uint64_t>{};
    for (const Listener& listener : listeners) {
        // One foreign listener is enough, even beside the process's own, because the connection
        // might go to it. The uid reported is that of the first one found, IPv4 before IPv6.
        if (!own.contains(listener.inode)) return PortHolder{PortHolder::Kind::Other, listener.uid};
    }
    return PortHolder{PortHolder::Kind::Process, 0};
}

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
