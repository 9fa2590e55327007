#include "host_core/builder/link/port_wall.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "host_core/builder/link/port_holder.hpp"
#include "host_core/builder/link/socket_table.hpp"
#include "host_core/builder/process.hpp"
#include "log_init/log.hpp"
#include "runtime/child.hpp"

namespace morvane::host_core::builder {
namespace {

constexpr std::string_view TAG_PREFIX = "morvane-hostd:";
constexpr std::chrono::milliseconds IPTABLES_POLL{5};
// Descriptors a wall holds for its own taking down: iptables-restore's input and output
// pipes and a few to spare.
constexpr std::size_t SPARE_DESCRIPTORS = 8;

// The ports this process walls now. A rule of this process around a port not among them
// is left over (its removal failed). Several supervisors may share one process.
std::mutex walled_mutex;
std::multiset<std::uint16_t> walled;

// The fields of the process's /proc/{pid}/stat after its name: the state first. The name in
// parentheses may hold anything; the fields count from after it.
std::optional<std::istringstream> stat_fields(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    return std::istringstream(stat.substr(close + 1));
}

// When the process started, in clock ticks since boot: with its id, it names one process
// for the machine's whole uptime.
std::optional<std::uint64_t> start_time(pid_t pid) {
    auto stat = stat_fields(pid);
    if (!stat) return std::nullopt;
    auto& fields = *stat;
    std::string field;
    // Field 22, the 20th after the name.
    for (int i = 0; i < 20 && fields >> field; ++i) {
    }
    std::uint64_t ticks = 0;
    if (!fields || std::from_chars(field.data(), field.data() + field.size(), ticks).ec != std::errc()) {
        return std::nullopt;
    }
    return ticks;
}

std::uint64_t own_start_time() {
    static const std::uint64_t ticks = start_time(::getpid()).value_or(0);
    return ticks;
}

// The process id namespace the daemon runs in (the inode of /proc/self/ns/pid): ids and
// start times mean something only within it, and daemons in other ones may share the
// network and so the rules.
std::uint64_t own_pid_namespace() {
    static const std::uint64_t inode = [] {
        struct stat ns {};
        return ::stat("/proc/self/ns/pid", &ns) == 0 ? static_cast<std::uint64_t>(ns.st_ino) : 0;
    }();
    return inode;
}

// The PATH iptables runs with (it may start modprobe).
constexpr std::string_view SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin";

// Runs `tool` (iptables or iptables-restore) with `args` within IPTABLES_LIMIT, `input` on
// its standard input; its standard output on success.
Result<std::string> run_tool(const std::string& tool, const std::vector<std::string>& args, std::string_view input = {}) {
    auto program = launch::find_on_path(tool, daemon_path() + ":/usr/sbin:/sbin");
    if (!program.found) {
        if (!program.refused.empty()) return schema_error::fail(fmt::format("{} refused: {}", tool, program.refusals()));
        return schema_error::fail(fmt::format("{} is not installed", tool));
    }
    launch::Launch command(std::move(*program.found), args);
    // It needs nothing of the daemon's environment but a PATH of the system's.
    command.env.set("PATH", std::string(SYSTEM_PATH));
    // In a process group of its own: a terminal's Ctrl-C goes to the daemon's group, and a
    // burst of them while the daemon takes its wall down would end the tool halfway and
    // leave the rule.
    command.own_group = true;
    // The input is a few hundred bytes: it fits the pipe whole before the tool starts.
    UniqueFd input_end;
    if (!input.empty()) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            return std::unexpected(schema_error::context_error(std::error_code(errno, std::generic_category()),
                                                               fmt::format("run {}", tool)));
        }
        input_end = UniqueFd(ends[0]);
        const UniqueFd writer(ends[1]);
        if (::write(writer.get(), input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
            return std::unexpected(schema_error::context_error(std::error_code(errno, std::generic_category()),
                                                               fmt::format("run {}", tool)));
        }
        command.in = runtime::Stdio::File;
        command.in_fd = input_end.get();
    }
    auto child = start_child(std::move(command), true);
    if (!child) return std::unexpected(schema_error::context_error(child.error(), fmt::format("run {}", tool)));
    input_end = UniqueFd();
    const auto deadline = std::chrono::steady_clock::now() + IPTABLES_LIMIT;
    while (true) {
        child->drain_output();
        auto ended = child->try_wait();
        if (!ended) return std::unexpected(schema_error::context_error(ended.error(), fmt::format("wait for {}", tool)));
        if (*ended) {
            child->drain_output();
            if (!(*ended)->success()) {
                return schema_error::fail(fmt::format("{} {} ended with {}", tool, fmt::join(args, " "), (*ended)->text()));
            }
            return child->output();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // Dropping the handle kills it.
            return schema_error::fail(fmt::format("{} did not end within {} s", tool, IPTABLES_LIMIT.count()));
        }
        std::this_thread::sleep_for(IPTABLES_POLL);
    }
}

// The families a wall covers here: IPv4, and IPv6 where the kernel has it (a kernel
// without it has no IPv6 socket to reach, nor an IPv6 table to put a rule in).
std::vector<int> wall_families() {
    std::error_code ec;
    if (std::filesystem::exists("/proc/net/if_inet6", ec)) return {AF_INET, AF_INET6};
    return {AF_INET};
}

// The tool that lists and changes the rules of `family`, and the one that reads them from
// its standard input.
std::string list_tool(int family) { return family == AF_INET6 ? "ip6tables" : "iptables"; }
std::string restore_tool(int family) { return family == AF_INET6 ? "ip6tables-restore" : "iptables-restore"; }

// The rule's arguments after the chain: the same for inserting and deleting, and for both
// families. Only a connection's first packet is looked at: a packet of a socket the daemon
// has closed has no owner any more, and the rule would take its end of a connection of the
// daemon's own for another user's and reset it. The destination is any address of the host's
// own, whatever interface the connection leaves through: most leave through the loopback
// interface, but one to an IPv6 link-local address with the scope of another interface on
// the same link leaves through that interface and comes back in on the other.
std::vector<std::string> rule_args(std::uint16_t port, const std::string& tag) {
    return {"-m", "addrtype", "--dst-type", "LOCAL", "-p", "tcp", "--dport", std::to_string(port), "--syn", "-m", "owner", "!",
            "--uid-owner", std::to_string(::geteuid()), "-m", "comment", "--comment", tag,
            "-j", "REJECT", "--reject-with", "tcp-reset"};
}

// The rule goes to iptables-restore on its standard input, not on a command line: any user
// can read a process's arguments, and the port must not be known before the builder-loop
// has bound it.
Status change_rule(int family, std::string_view action, std::uint16_t port, const std::string& tag) {
    const std::string input =
        fmt::format("*filter\n{} OUTPUT {}\nCOMMIT\n", action, fmt::join(rule_args(port, tag), " "));
    auto ran = run_tool(restore_tool(family), {"--noflush"}, input);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return {};
}

// The process and port a tag names.
struct TagFields {
    std::uint64_t pid_namespace = 0;
    pid_t pid = 0;
    std::uint64_t start = 0;
    std::uint16_t port = 0;
};

std::optional<TagFields> parse_tag(std::string_view tag) {
    unsigned long long pid_namespace = 0;
    unsigned long long pid = 0;
    unsigned long long start = 0;
    unsigned port = 0;
    char end = 0;
    const std::string text(tag);
    if (std::sscanf(text.c_str(), "morvane-hostd:ns=%llu:pid=%llu:start=%llu:port=%u%c", &pid_namespace, &pid, &start,
                    &port, &end) != 4 ||
        port == 0 || port > 65535 || pid == 0) {
        return std::nullopt;
    }
    return TagFields{pid_namespace, static_cast<pid_t>(pid), start, static_cast<std::uint16_t>(port)};
}

std::string unquoted(std::string token) {
    if (token.size() >= 2 && token.front() == '"' && token.back() == '"') return token.substr(1, token.size() - 2);
    return token;
}

}  // namespace

std::string wall_tag(std::uint16_t port) {
    return fmt::format("{}ns={}:pid={}:start={}:port={}", TAG_PREFIX, own_pid_namespace(), ::getpid(), own_start_time(),
                       port);
}

Result<std::vector<WallRule>> wall_rules() {
    std::vector<WallRule> rules;
    for (const int family : wall_families()) {
        auto listed = run_tool(list_tool(family), {"-w", "5", "-S", "OUTPUT", "-v"});
        if (!listed) {
            return std::unexpected(schema_error::context_error(
                listed.error(), family == AF_INET6 ? "list the IPv6 OUTPUT chain" : "list the OUTPUT chain"));
        }
        std::istringstream lines(*listed);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(TAG_PREFIX) == std::string::npos) continue;
            std::istringstream tokens(line);
            WallRule rule;
            rule.family = family;
            for (std::string token; tokens >> token;) {
                if (token == "-c") {
                    // The packet and byte counters.
                    std::string packets;
                    std::string bytes;
                    tokens >> packets >> bytes;
                    std::from_chars(packets.data(), packets.data() + packets.size(), rule.packets);
                    continue;
                }
                token = unquoted(std::move(token));
                if (!rule.args.empty() && rule.args.back() == "--comment") rule.tag = token;
                rule.args.push_back(std::move(token));
            }
            if (rule.tag.starts_with(TAG_PREFIX) && rule.args.size() > 2 && rule.args[0] == "-A") {
                rules.push_back(std::move(rule));
            }
        }
    }
    return rules;
}

// The parent of the process `pid`; absent when it cannot be read.
std::optional<pid_t> parent_of(pid_t pid) {
    auto fields = stat_fields(pid);
    std::string state;
    pid_t parent = 0;
    if (!fields || !(*fields >> state >> parent)) return std::nullopt;
    return parent;
}

// This user's processes still listening on `port`, the port of a wall whose daemon has
// ended (killed): its builder-loop, which nothing ended with it. They are killed before the
// wall is lifted, so that none listens there unwalled, unless a daemon still running is
// their parent. Returns once nothing of this user's listens there, or after a second.
void end_orphaned_listeners(std::uint16_t port, const std::set<pid_t>& live_daemons) {
    const auto ours = [port] {
        std::set<std::uint64_t> inodes;
        if (const auto listeners = tcp_sockets(port, LISTENING)) {
            for (const TcpSocket& listener : *listeners) {
                if (listener.uid == ::geteuid() && listener.inode != 0) inodes.insert(listener.inode);
            }
        }
        return inodes;
    };
    const std::set<std::uint64_t> inodes = ours();
    if (inodes.empty()) return;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        pid_t pid = 0;
        const std::string name = it->path().filename().string();
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc() || pid == ::getpid()) continue;
        const auto held = socket_inodes(pid);
        if (std::none_of(held.begin(), held.end(), [&](std::uint64_t inode) { return inodes.contains(inode); })) continue;
        const auto parent = parent_of(pid);
        if (!parent || live_daemons.contains(*parent)) continue;
        if (::kill(pid, SIGKILL) == 0) {
            MORVANE_WARN("home builder-loop of an ended daemon stopped", {{"pid", pid}, {"port", port}});
        }
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!ours().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(IPTABLES_POLL);
}

Status remove_stale_walls() {
    auto rules = wall_rules();
    if (!rules) return std::unexpected(std::move(rules.error()));
    // The daemons whose walls stand for them: their children are theirs to end.
    std::set<pid_t> live_daemons{::getpid()};
    for (const WallRule& rule : *rules) {
        const auto fields = parse_tag(rule.tag);
        if (fields && fields->pid_namespace == own_pid_namespace() && start_time(fields->pid) == fields->start) {
            live_daemons.insert(fields->pid);
        }
    }
    for (WallRule& rule : *rules) {
        const auto fields = parse_tag(rule.tag);
        // Another namespace's daemon cannot be told alive or not from here: left alone.
        if (!fields || fields->pid_namespace != own_pid_namespace()) continue;
        bool stale = false;
        if (fields->pid == ::getpid() && fields->start == own_start_time()) {
            const std::lock_guard lock(walled_mutex);
            stale = !walled.contains(fields->port);
        } else {
            // Gone, or the id now names another process.
            stale = start_time(fields->pid) != fields->start;
            if (stale) end_orphaned_listeners(fields->port, live_daemons);
        }
        if (!stale) continue;
        rule.args[0] = "-D";
        rule.args.insert(rule.args.begin(), {"-w", "5"});
        if (auto removed = run_tool(list_tool(rule.family), rule.args); !removed) {
            MORVANE_WARN("home builder left-over port wall not removed",
                         {{"tag", rule.tag}, {"error", removed.error().display()}});
        } else {
            MORVANE_INFO("home builder left-over port wall removed", {{"tag", rule.tag}});
        }
    }
    return {};
}

Result<PortWall> PortWall::raise(std::uint16_t port) {
    const auto failed = [port](const schema_error::ErrorInfo& error) {
        return std::unexpected(schema_error::context_error(error, fmt::format("wall port {}", port)));
    };
    if (::geteuid() != 0) return failed(schema_error::error_info("the daemon is not root"));
    // A failure to list leaves the old rules for the next time; the new wall still goes up.
    if (auto swept = remove_stale_walls(); !swept) {
        MORVANE_WARN("home builder left-over port walls not looked for", {{"error", swept.error().display()}});
    }
    std::string tag = wall_tag(port);
    // Counted as this process's before the rule exists, so that no other supervisor of
    // this process takes it for a left-over one.
    {
        const std::lock_guard lock(walled_mutex);
        walled.insert(port);
    }
    // Made whole or not at all: a wall on one family only would leave the other open.
    PortWall wall(port, tag, {});
    for (const int family : wall_families()) {
        if (auto inserted = change_rule(family, "-I", port, tag); !inserted) return failed(inserted.error());
        wall.families_.push_back(family);
    }
    return wall;
}

PortWall::PortWall(std::uint16_t port, std::string tag, std::vector<int> families)
    : port_(port), tag_(std::move(tag)), families_(std::move(families)) {
    for (std::size_t i = 0; i < SPARE_DESCRIPTORS; ++i) {
        UniqueFd spare(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (spare) spare_.push_back(std::move(spare));
    }
}

PortWall::PortWall(PortWall&& other) noexcept
    : port_(other.port_),
      tag_(std::exchange(other.tag_, {})),
      families_(std::move(other.families_)),
      counted_(other.counted_),
      spare_(std::move(other.spare_)) {}

PortWall& PortWall::operator=(PortWall&& other) noexcept {
    if (this != &other) {
        lower();
        port_ = other.port_;
        tag_ = std::exchange(other.tag_, {});
        families_ = std::move(other.families_);
        counted_ = other.counted_;
        spare_ = std::move(other.spare_);
    }
    return *this;
}

PortWall::~PortWall() { lower(); }

void PortWall::lower() {
    if (tag_.empty()) return;
    // The room iptables needs, whatever else has taken the descriptor table meanwhile.
    spare_.clear();
    for (const int family : families_) {
        if (auto removed = change_rule(family, "-D", port_, tag_); !removed) {
            MORVANE_WARN("home builder port wall not taken down", {{"tag", tag_}, {"error", removed.error().display()}});
        }
    }
    // Removed from this process's walls only now: until then the rule is not left over.
    const std::lock_guard lock(walled_mutex);
    walled.erase(walled.find(port_));
    tag_.clear();
    families_.clear();
}

Result<std::uint64_t> PortWall::take_rejected() {
    auto rules = wall_rules();
    if (!rules) return std::unexpected(schema_error::context_error(rules.error(), fmt::format("read the wall of port {}", port_)));
    std::uint64_t packets = 0;
    std::size_t found = 0;
    for (const WallRule& rule : *rules) {
        if (rule.tag != tag_) continue;
        // Each reset connection is one packet: its first, which the rule answers.
        packets += rule.packets;
        ++found;
    }
    if (found < families_.size()) {
        return schema_error::fail(fmt::format("read the wall of port {}: the rule is gone", port_));
    }
    const std::uint64_t fresh = packets >= counted_ ? packets - counted_ : packets;
    counted_ = packets;
    return fresh;
}

Result<bool> PortWall::raise_again() {
    const auto failed = [this](const schema_error::ErrorInfo& error) {
        return std::unexpected(schema_error::context_error(error, fmt::format("raise the wall of port {} again", port_)));
    };
    auto rules = wall_rules();
    if (!rules) return failed(rules.error());
    std::uint64_t standing = 0;
    std::vector<int> missing = families_;
    for (const WallRule& rule : *rules) {
        if (rule.tag != tag_) continue;
        standing += rule.packets;
        std::erase(missing, rule.family);
    }
    for (const int family : missing) {
        if (auto inserted = change_rule(family, "-I", port_, tag_); !inserted) return failed(inserted.error());
    }
    // A rule put back counts from 0 again.
    counted_ = standing;
    return !missing.empty();
}

}  // namespace morvane::host_core::builder
