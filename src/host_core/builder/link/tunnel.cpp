/*
 * Checks a tunnel's parameters, runs ssh with them and decides which builder slot the next attempt
 * uses. start_tunnel_ssh validates first, writes the key and known-hosts files, and starts ssh
 * only once both are in place; spawn_tunnel_process turns a slot into the port for it. The running
 * child sits in Inner::tunnel until reap_tunnel finds it ended, records why and sets next_slot
 * from how long it ran, or until stop_tunnel kills it.
 */
#include "host_core/builder/link/tunnel.hpp"
#include "host_core/os_error.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_core/builder/link/forwards.hpp"
#include "host_core/builder/state.hpp"
#include "host_core/builder/strings.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/tree_watch.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/launch/launch.hpp"
#include "log_init/log.hpp"
#include "runtime/child.hpp"
#include "text/text.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {


bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_address(std::string_view host, int family) {
    const std::string text(host);
    // An in6_addr has room for the result of either family. The parsed bytes are dropped, as only
    // the return value matters: 1 means the text parsed.
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(family, text.c_str(), buffer) == 1;
}

// Host names: dot-separated labels of letters, digits, "-" and "_", none starting
// with "-".
bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        // In the last label dot is npos, and substr cuts the huge length to what is left. A
        // doubled or trailing dot gives an empty label, so "a..b" and "a." both fail below.
        const auto label = host.substr(start, dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-') return false;
        for (const char c : label) {
            if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool valid_port_text(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        // Five digits at most keep this at 99999 or less, so it cannot overflow before the range
        // check. Leading zeros pass: "00080" is 80.
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

// Makes a rejected value fit for an error message. Escaping comes last, so the cut to 80 cannot
// split an escape sequence.
std::string shown(std::string_view value) { return text::escape_quoted(text::excerpt(text::from_utf8_lossy(value), 80)); }

// How much of the tunnel log's end is read for the reason of an exit.
constexpr std::size_t LOG_TAIL_BYTES = 4096;
constexpr std::size_t REASON_CHARS = 200;

// The last non-blank line of a log: what ssh said last before it ended. Absent when the
// log cannot be read as a regular file or holds nothing.
std::optional<std::string> last_log_line(const fs::path& log) {
    // O_NOFOLLOW makes a symbolic link at this name fail, and O_NONBLOCK keeps the open from
    // hanging on a FIFO, which the S_ISREG test then turns away.
    const int fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    UniqueFd file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(info.st_size);
    // A 10000-byte log is read from offset 5904. A last line longer than the tail loses its
    // beginning.
    const std::size_t from = size > LOG_TAIL_BYTES ? size - LOG_TAIL_BYTES : 0;
    std::string tail(size - from, '\0');
    const ssize_t n = ::pread(file.get(), tail.data(), tail.size(), static_cast<off_t>(from));
    if (n <= 0) return std::nullopt;
    // pread may return fewer bytes than asked for; without this the zero bytes left over would
    // count as part of the last line.
    tail.resize(static_cast<std::size_t>(n));
    // Walks back one line at a time, cutting off blank ones. For "a\n\n" the text after each
    // newline is empty, so the tail shrinks to "a\n", then "a", which is returned.
    while (!tail.empty()) {
        const auto start = tail.find_last_of('\n', tail.size() - 1);
        const auto line = trim_whitespace(std::string_view(tail).substr(start == std::string::npos ? 0 : start + 1));
        if (!line.empty()) return text::quoted_head(line, REASON_CHARS);
        if (start == std::string::npos) break;
        tail.resize(start);
    }
    return std::nullopt;
}

}  // namespace

bool valid_ssh_user(std::string_view user) {
    if (user.empty() || user.front() == '-') return false;
    for (const char c : user) {
        // "@" is refused too, so the user@host argument in tunnel_args has no second "@" from the
        // user.
        if (!is_ascii_alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool valid_ssh_host(std::string_view host) {
    // IPv6 addresses need the second test, since ":" is not allowed in a host name.
    return is_address(host, AF_INET) || is_address(host, AF_INET6) || is_host_name(host);
}

bool valid_forward_target(std::string_view target) {
    if (!target.empty() && target.front() == '[') {
        const auto close = target.find(']');
        // The bracket must be followed directly by ":" and the port. In "[::1]:443" close is 4,
        // the address is the 3 characters from 1, and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= target.size() || target[close + 1] != ':') return false;
        return is_address(target.substr(1, close - 1), AF_INET6) && valid_port_text(target.substr(close + 2));
    }
    const auto colon = target.find(':');
    // A second colon fails here, so an IPv6 address is accepted only in brackets; otherwise its
    // end and the port's start could not be told apart.
    if (colon == std::string_view::npos || target.find(':', colon + 1) != std::string_view::npos) return false;
    const auto host = target.substr(0, colon);
    return (is_address(host, AF_INET) || is_host_name(host)) && valid_port_text(target.substr(colon + 1));
}

bool valid_host_key(std::string_view key) {
    const auto line = trim_whitespace(key);
    if (line.empty() || !text::is_valid_utf8(line)) return false;
    for (const char c : line) {
        // Where char is signed, the bytes of a non-ASCII UTF-8 character would be negative and be
        // taken for control characters without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    return true;
}

Status validate_tunnel(const HomeBuilderTunnel& tunnel) {
    // The first bad value ends the checks and is the one reported. The host key's message leaves
    // its value out.
    if (!valid_ssh_user(tunnel.user)) return schema_error::fail(fmt::format("invalid builder tunnel user {}", shown(tunnel.user)));
    if (!valid_ssh_host(tunnel.ssh_host)) {
        return schema_error::fail(fmt::format("invalid builder tunnel host {}", shown(tunnel.ssh_host)));
    }
    if (tunnel.ssh_port == 0) return schema_error::fail("invalid builder tunnel port 0");
    if (!valid_forward_target(tunnel.auth_target)) {
        return schema_error::fail(fmt::format("invalid builder tunnel auth target {}", shown(tunnel.auth_target)));
    }
    if (!valid_host_key(tunnel.host_public_key)) return schema_error::fail("invalid builder tunnel host key");
    return {};
}

std::string ssh_option_file(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        // A name such as /a b/5%"c comes out as "/a b/5%%\"c", with the outer quotes part of the
        // value.
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

Status check_ssh_file_name(const fs::path& path) {
    if (path.native().find("${") == std::string::npos) return {};
    return schema_error::fail(fmt::format("ssh cannot be given {}: it would read \"${{\" as a variable", shown(path.native())));
}

std::string known_hosts_line(const HomeBuilderTunnel& tunnel) {
    // valid_host_key judges the trimmed key, so one with a newline at its end passes; trimming
    // again here keeps the entry on a single line.
    return fmt::format("[{}]:{} {}\n", tunnel.ssh_host, tunnel.ssh_port, trim_whitespace(tunnel.host_public_key));
}

std::vector<std::string> tunnel_args(const HomeBuilderTunnel& tunnel, std::uint16_t server_port, const fs::path& key_file,
                                     const fs::path& known_hosts) {
    // Each element reaches ssh as one argument. ExitOnForwardFailure makes ssh end when the server
    // port is taken, which is how reap_tunnel learns that a slot cannot be had. BatchMode stops
    // ssh from waiting for a prompt nobody answers, and the ServerAlive values end it after about
    // 45 seconds (3 times 15) of silence from the server.
    return {
        // The user's and the system's ssh configuration stay out of the tunnel.
        "-F",
        "none",
        "-N",
        "-T",
        "-p",
        fmt::format("{}", tunnel.ssh_port),
        "-o",
        fmt::format("IdentityFile={}", ssh_option_file(key_file.native())),
        // Both forwards end at Unix sockets of the tunnel directory (ssh's working
        // directory), which only the daemon's user can reach; the daemon holds the loopback
        // ports themselves (forwards.hpp).
        "-R",
        fmt::format("0.0.0.0:{}:./{}", server_port, BUILDER_SOCKET),
        "-L",
        fmt::format("./{}:{}", AUTH_SOCKET, tunnel.auth_target),
        "-o",
        "ExitOnForwardFailure=yes",
        // A socket left by an earlier ssh is replaced.
        "-o",
        "StreamLocalBindUnlink=yes",
        "-o",
        "ServerAliveInterval=15",
        "-o",
        "ServerAliveCountMax=3",
        "-o",
        "ConnectTimeout=10",
        "-o",
        "BatchMode=yes",
        "-o",
        "IdentitiesOnly=yes",
        "-o",
        "StrictHostKeyChecking=yes",
        "-o",
        "GlobalKnownHostsFile=/dev/null",
        "-o",
        fmt::format("UserKnownHostsFile={}", ssh_option_file(known_hosts.native())),
        // Nothing after this can be read as an option, whatever the heartbeat sent.
        "--",
        fmt::format("{}@{}", tunnel.user, tunnel.ssh_host),
    };
}

Result<Child> spawn_tunnel_process(const BuilderPaths& paths, const ChildEnv& env,
                                   const HomeBuilderTunnel& tunnel, std::uint16_t slot, TreeWatch* tree) {
    const auto server_port = home_builder_port(slot);
    // home_builder_port gives no port for a slot it does not know, so nothing is written or
    // started then.
    if (!server_port) return schema_error::fail("builder slot out of range");
    return start_tunnel_ssh(paths, env, tunnel, *server_port, tree);
}

Result<Child> start_tunnel_ssh(const BuilderPaths& paths, const ChildEnv& env,
                               const HomeBuilderTunnel& tunnel, std::uint16_t server_port, TreeWatch* tree) {
    if (auto valid = validate_tunnel(tunnel); !valid) return std::unexpected(valid.error());

    const fs::path dir = paths.tunnel_dir();
    // Checking the directory covers both files, as the names added to it below are fixed and hold
    // no "${".
    if (auto usable = check_ssh_file_name(dir); !usable) return std::unexpected(usable.error());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, "create builder tunnel dir"));
    const fs::path key_file = dir / "id_ed25519";
    const fs::path known_hosts = dir / "known_hosts";
    // New files every start, never ones kept because they hold the same bytes: a
    // descriptor someone kept on one for writing would reach what ssh reads.
    const auto own = [&](const fs::path& file, std::string_view bytes) {
        const auto write = [&] { return write_afresh(file, bytes); };
        // With a tree the write runs inside own_file, so the tree watch can take the change as the
        // daemon's own; without one it runs directly.
        return tree ? tree->own_file(paths, file, write) : write();
    };
    if (auto written = own(key_file, tunnel.client_key); !written) return std::unexpected(written.error());
    if (auto written = own(known_hosts, known_hosts_line(tunnel)); !written) return std::unexpected(written.error());
    // Comes after both writes and before ssh starts, so a failure here leaves no child to clean
    // up.
    if (tree) {
        if (auto held = tree->held(paths); !held) return std::unexpected(held.error());
    }

    auto log = open_log(paths.log("tunnel"));
    if (!log) return std::unexpected(log.error());
    auto log_copy = log->duplicate();
    if (!log_copy) return std::unexpected(schema_error::context_error(log_copy.error(), "clone tunnel log"));

    auto ssh = launch::find_on_path("ssh", env.path);
    if (!ssh.found) {
        // An ssh that was found but refused is reported with the reasons, apart from one that is
        // not on the path at all.
        if (!ssh.refused.empty()) return std::unexpected(schema_error::context_error("refused " + ssh.refusals(), "start ssh"));
        return std::unexpected(
            schema_error::context_error(std::make_error_code(std::errc::no_such_file_or_directory), "start ssh"));
    }
    launch::Launch command(std::move(*ssh.found), tunnel_args(tunnel, server_port, key_file, known_hosts));
    for (auto& [name, value] : base_env(env)) command.env.set(std::move(name), std::move(value));
    // The forwards' sockets are named relative to it: so their paths never reach the
    // 108-byte limit of a socket address, nor hold a ":" that ssh would split them at.
    if (auto placed = work_logged(command, dir, *log, *log_copy); !placed) {
        return std::unexpected(schema_error::context_error(placed.error(), "start ssh"));
    }
    // Returns once the process is started, not once it is connected. A failed connection shows up
    // later, as an exit that reap_tunnel collects.
    auto child = start_child(std::move(command));
    if (!child) return std::unexpected(schema_error::context_error(child.error(), "start ssh"));
    return std::move(*child);
}

void reap_tunnel(Inner& inner, const Clock& clock, const fs::path& log) {
    if (!inner.tunnel) return;
    auto status = inner.tunnel->child.try_wait();
    // A child still running, or a failed wait, leaves everything as it is for the next call.
    if (!status || !*status) return;

    const auto now = clock.now();
    const std::uint16_t slot = inner.tunnel->slot;
    const auto ran = std::chrono::floor<std::chrono::seconds>(now - inner.tunnel->started);
    bool held = false;
    if (ran >= TUNNEL_SETTLED) {
        // Only a settled run sets the time. Quick failures do not renew it, so retries on the slot
        // run out: if a settled tunnel on slot 2 ends at second 100, a quick failure at 159 stays
        // on 2 and one at 160 moves to 3.
        inner.held_slot = HeldSlot{slot, now};
        held = true;
    } else {
        held = inner.held_slot && inner.held_slot->slot == slot && now - inner.held_slot->at < HELD_SLOT_MEMORY;
    }
    // The slots go round: after 3 comes 0.
    inner.next_slot = held ? slot : static_cast<std::uint16_t>((slot + 1) % BUILDER_SLOTS);

    const std::string exit_text = (*status)->text();
    // ssh only ends when something went wrong; the status shows why until a later tunnel
    // has held on.
    std::string error = fmt::format("builder tunnel on slot {} ended ({})", slot, exit_text);
    if (const auto reason = log.empty() ? std::nullopt : last_log_line(log)) error += ": " + *reason;
    inner.last_error = error;
    inner.tunnel_error = std::move(error);
    if (inner.next_slot == slot) {
        MORVANE_WARN("builder tunnel exited; reconnecting", {{"slot", slot}, {"status", exit_text}});
    } else {
        // The memory is dropped along with the slot, so further quick failures keep moving on
        // until some tunnel settles.
        inner.held_slot.reset();
        MORVANE_INFO("builder tunnel could not hold its slot; trying the next", {{"slot", slot}, {"status", exit_text}});
    }
    // Done last, as the slot and start time were read from it. It also closes the tunnel's watch
    // descriptor, which ends the task started by end_tunnel_with.
    inner.tunnel.reset();
}

Task<void> stop_tunnel(std::optional<TunnelProcess>& tunnel) {
    if (!tunnel) co_return;
    // Moved out before the first suspension, so code that runs during the wait already finds the
    // slot empty. The reset is needed because a moved-from optional still counts as holding a
    // value.
    TunnelProcess process = std::move(*tunnel);
    tunnel.reset();
    if (!process.child.kill(SIGKILL)) (void)co_await process.child.wait();
}

Status write_afresh(const fs::path& path, std::string_view bytes) {
    // The temporary name earlier daemons wrote through, which one that stopped half way
    // left with what it held (a key among it).
    fs::path leftover = path;
    leftover.replace_extension("new");
    // A missing leftover is the normal case; any other failure stops the write. For id_ed25519 the
    // name is id_ed25519.new.
    if (::unlink(leftover.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(schema_error::context_error(last_error(), fmt::format("remove {}", path_text(leftover))));
    }
    return files::replace_file(path, bytes, 0600, "new");
}

}  // namespace morvane::host_core::builder
