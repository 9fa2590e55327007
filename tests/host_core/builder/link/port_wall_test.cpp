#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <sstream>

#include "host_core/builder/link/connection_ends.hpp"
#include "host_core/builder/link/forward_report.hpp"
#include "host_core/builder/link/port_wall.hpp"
#include "host_core/builder/process.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/in_child.hpp"

namespace morvane::host_core::builder {
namespace {
using namespace std::chrono_literals;

// Another user (uid 65534) connects to `port` once per target, each "{family} {address}
// {source}" (source "-" for the kernel's choice), and prints "connected" or the error for
// each, one line per target.
constexpr std::string_view CONNECTS = R"(
import socket, sys
port = int(sys.argv[1])
for target in sys.argv[2:]:
    family, address, source = target.split(" ")
    s = socket.socket(socket.AF_INET6 if family == "6" else socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        if source != "-":
            s.bind((source, 0))
        s.connect((address, port))
        print("connected", flush=True)
    except OSError as e:
        print(e.strerror, flush=True)
    s.close()
)";

std::vector<std::string> connect_as_another_user(std::uint16_t port, const std::vector<std::string>& targets) {
    Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", std::string(CONNECTS),
                    std::to_string(port)};
    command.args.insert(command.args.end(), targets.begin(), targets.end());
    command.out = Stdio::capture();
    auto child = spawn_child(command);
    EXPECT_TRUE(child);
    if (!child) return {};
    (void)testing::run_task(child->wait());
    child->drain_output();
    std::vector<std::string> lines;
    std::istringstream in(child->output());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The tags of the wall rules now in the OUTPUT chain.
std::vector<std::string> wall_tags() {
    auto rules = wall_rules();
    EXPECT_TRUE(rules) << rules.error().display();
    std::vector<std::string> tags;
    if (rules) {
        for (const auto& rule : *rules) tags.push_back(rule.tag);
    }
    return tags;
}

bool has_tag(std::string_view tag) {
    const auto tags = wall_tags();
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

// An address of this host's other than loopback, if it has one.
std::optional<std::string> other_host_address() {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (const ifaddrs* one = all; one != nullptr && !found; one = one->ifa_next) {
        if (one->ifa_addr == nullptr || one->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(one->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(all);
    return found;
}

// A listener of this process's on `address` (IPv6 when it holds a colon, taking IPv4 too
// unless `v6_only`), as the builder-loop would bind it.
UniqueFd listen_on(std::uint16_t port, const std::string& address, bool v6_only) {
    const bool six = address.find(':') != std::string::npos;
    UniqueFd fd(::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage bound{};
    socklen_t length = 0;
    if (six) {
        const int only = v6_only ? 1 : 0;
        EXPECT_EQ(::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only), 0);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&bound);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr), 1) << address;
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&bound);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, address.c_str(), &in->sin_addr), 1) << address;
        length = sizeof *in;
    }
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bound), length), 0) << address;
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    return fd;
}

// Everything waiting in the listener's queue; each connection's bytes up to its end, or
// "(no end)" when no end came within a second.
std::vector<std::string> accept_all(const UniqueFd& listener) {
    std::vector<std::string> received;
    while (true) {
        UniqueFd one(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!one) return received;
        std::string bytes;
        while (true) {
            pollfd ready{one.get(), POLLIN, 0};
            if (::poll(&ready, 1, 1000) != 1) {
                bytes += "(no end)";
                break;
            }
            char buffer[64];
            const ssize_t n = ::read(one.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        received.push_back(bytes);
    }
}

// Connects as the daemon does, to `address` (IPv6 when it holds a colon), sends `bytes`
// and closes.
bool connect_as_this_process(std::uint16_t port, const std::string& address, std::string_view bytes) {
    const bool six = address.find(':') != std::string::npos;
    UniqueFd fd(::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage to{};
    socklen_t length = 0;
    if (six) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
        length = sizeof *in;
    }
    return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), length) == 0 &&
           ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The builder-loop's port behind its wall, wherever the builder-loop binds it: every way
// another user may try to reach the port, on any address of the host's and in either
// family, is reset before it takes a place in the listener's queue, and counted; the
// daemon's own connection gets through. A wall on 127.0.0.1 alone would let the other
// user's connections to 127.0.0.2 or ::1 into a wildcard listener's queue.
TEST(PortWall, EveryOtherUsersConnectionIsResetOnEveryAddressBeforeItReachesThePortAndTheDaemonsGetsThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "walls are raised by root only";
    std::vector<std::string> targets = {
        "4 127.0.0.1 -",
        "4 127.0.0.1 127.9.8.7",  // from another loopback source
        "4 127.0.0.2 -",
        "6 ::ffff:127.0.0.1 -",  // an IPv6 socket, IPv4-mapped
        "6 ::ffff:127.0.0.2 -",
        "6 ::1 -",
    };
    if (const auto other = other_host_address()) targets.push_back(fmt::format("4 {} -", *other));
    struct Case {
        std::string address;  // where the builder-loop listens
        bool v6_only;
        std::string daemon_target;  // an address that reaches it, for the daemon's own connection
    };
    const Case cases[] = {
        {"127.0.0.1", false, "127.0.0.1"}, {"127.0.0.2", false, "127.0.0.2"}, {"0.0.0.0", false, "127.0.0.2"},
        {"::1", false, "::1"},             {"::", false, "127.0.0.2"},         {"::", true, "::1"},
    };
    for (const Case& c : cases) {
        const std::string name = c.address + (c.v6_only ? " (IPv6 only)" : "");
        const std::uint16_t port = testing::free_port();
        // The builder-loop's listener, here this process's own; it accepts nothing until the end.
        const UniqueFd listener = listen_on(port, c.address, c.v6_only);
        auto wall = PortWall::raise(port);
        ASSERT_TRUE(wall) << wall.error().display();
        EXPECT_TRUE(has_tag(wall_tag(port)));
        EXPECT_EQ(connect_as_another_user(port, targets), std::vector<std::string>(targets.size(), "Connection refused"))
            << name;
        // Each one the wall's: a connection to an address nobody listens on is refused by the
        // kernel as well, but the wall counts only what it reset.
        EXPECT_EQ(wall->take_rejected().value_or(99), targets.size()) << name;
        EXPECT_TRUE(connect_as_this_process(port, c.daemon_target, "request")) << name;
        // Only the daemon's connection ever waited in the queue, and it came to its end there
        // after the daemon had closed its own.
        EXPECT_EQ(accept_all(listener), std::vector<std::string>{"request"}) << name;
        EXPECT_EQ(wall->take_rejected().value_or(99), 0u) << name << ": the daemon's own";

        // Taken down with its holder: another user reaches the port again.
        const std::string tag = wall->tag();
        { [[maybe_unused]] const PortWall lowered = std::move(*wall); }
        EXPECT_FALSE(has_tag(tag)) << name;
        const std::string family = c.daemon_target.find(':') != std::string::npos ? "6" : "4";
        EXPECT_EQ(connect_as_another_user(port, {fmt::format("{} {} -", family, c.daemon_target)}),
                  std::vector<std::string>{"connected"})
            << name;
    }
}

// Another user (uid 65534) connects to `port` at each target ("{address}" or
// "{address}%{interface}") and keeps what connected open: "connected" or the error for each,
// then "held", one line each; it ends when killed.
constexpr std::string_view HOLDS = R"(
import socket, sys
port = int(sys.argv[1])
held = []
for target in sys.argv[2:]:
    family = socket.AF_INET6 if ":" in target else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect(socket.getaddrinfo(target, port, family, socket.SOCK_STREAM)[0][4])
        held.append(s)
        print("connected", flush=True)
    except OSError as e:
        print(e.strerror, flush=True)
print("held", flush=True)
import time
time.sleep(60)
)";

// The child's output once it printed `until` or ended (in a forked process, which has no
// runtime to wait with).
std::string output_until(Child& child, std::string_view until) {
    for (int i = 0; i < 1000; ++i) {
        child.drain_output();
        if (child.output().find(until) != std::string::npos) break;
        auto ended = child.try_wait();
        if (!ended || *ended) break;
        ::usleep(10'000);
    }
    child.drain_output();
    return child.output();
}

// Two interfaces of the host on one link (a veth pair, as wired and Wi-Fi on one LAN), the
// host's link-local fe80::77 on the first: another user's connection to fe80::77 with the
// scope of the second leaves through the second interface, not the loopback one, and comes
// back in on the first. The wall resets it as it does every other connection to an address
// of the host's, and, unwalled, the watch finds it: the maker's socket is tied to the
// interface it left through, not the one the port's end is tied to, and ends both of its
// ends. Run in a network
// namespace of a child's own, where the interfaces go with it.
TEST(PortWall, ALinkLocalConnectionLeavingThroughAnotherInterfaceIsWalledAndWatched) {
    if (::geteuid() != 0) GTEST_SKIP() << "walls are raised by root only";
    const std::string outcome = test::in_child([]() -> std::string {
        if (::unshare(CLONE_NEWNET) != 0) return fmt::format("skip: unshare: {}", std::strerror(errno));
        const std::string made = testing::shell(
            "ip link set lo up && ip link add wl0 type veth peer name wl1 && ip link set wl0 up && "
            "ip link set wl1 up && ip -6 addr add fe80::77/64 dev wl0 nodad && "
            "ip -6 addr add fe80::78/64 dev wl1 nodad && echo made");
        if (made.find("made") == std::string::npos) return "skip: no veth pair";
        const std::uint16_t port = 23456;
        const UniqueFd listener = listen_on(port, "::", false);
        const std::vector<std::string> targets = {"fe80::77%wl1", "fe80::77%wl0", "::1", "127.0.0.2"};
        const auto hold = [&] {
            Command command;
            command.program = "/usr/bin/setpriv";
            command.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
                            std::string(HOLDS), std::to_string(port)};
            command.args.insert(command.args.end(), targets.begin(), targets.end());
            command.out = Stdio::capture();
            return spawn_child(command);
        };
        std::string report;
        {
            // Unwalled: each connection is found, made by uid 65534.
            auto holder = hold();
            if (!holder) return "holder not started";
            report += "unwalled: " + output_until(*holder, "held");
            const auto strangers = strangers_on(port);
            if (!strangers) return strangers.error().display();
            std::size_t by_other = 0;
            std::size_t ended = 0;
            for (const auto& stranger : *strangers) {
                if (stranger.maker_end.uid != 65534) continue;
                ++by_other;
                // Both ends, as the watch ends them.
                if (!destroy_socket(stranger.maker_end) && !destroy_socket(stranger.port_end)) ++ended;
            }
            const auto left = strangers_on(port);
            report += fmt::format("found {} of uid 65534, ended {}, {} left\n", by_other, ended,
                                  left ? left->size() : 99);
        }
        accept_all(listener);
        auto wall = PortWall::raise(port);
        if (!wall) return wall.error().display();
        {
            auto holder = hold();
            if (!holder) return "holder not started";
            report += "walled: " + output_until(*holder, "held");
        }
        report += fmt::format("reset {}\n", wall->take_rejected().value_or(99));
        return report;
    });
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome,
              "unwalled: connected\nconnected\nconnected\nconnected\nheld\nfound 4 of uid 65534, ended 4, 0 left\n"
              "walled: Connection refused\nConnection refused\nConnection refused\nConnection refused\nheld\n"
              "reset 4\n");
}

// Another daemon's process holding a wall (tests/host_core/programs/wall_holder.cpp).
class WallHolder {
public:
    explicit WallHolder(std::uint16_t port) {
        Command command;
        command.program = MORVANE_WALL_HOLDER;
        command.args = {std::to_string(port)};
        command.out = Stdio::capture();
        auto child = spawn_child(command);
        EXPECT_TRUE(child);
        if (!child) return;
        child_.emplace(std::move(*child));
        EXPECT_TRUE(testing::eventually([this] {
            child_->drain_output();
            return !child_->output().empty();
        }));
        EXPECT_EQ(child_->output(), "walled\n");
        const std::string own = wall_tag(1);
        tag_ = fmt::format("{}pid={}:start=", own.substr(0, own.find("pid=")), *child_->pid());
    }
    // The start of its walls' tags.
    const std::string& tag() const { return tag_; }
    void kill() {
        child_->kill(SIGKILL);
        (void)testing::run_task(child_->wait());
    }

private:
    std::optional<Child> child_;
    std::string tag_;
};

bool has_tag_starting(std::string_view start) {
    const auto tags = wall_tags();
    return std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) { return tag.starts_with(start); });
}

// Walls whose daemon was killed are removed the next time a wall is raised; those of
// daemons still running, this one's included, and of daemons in another process id
// namespace never are, and this one's own rule around a port it no longer walls (its
// removal failed) is removed too.
TEST(PortWall, WallsLeftByAKilledDaemonGoAtTheNextStartAndNoLiveDaemonsWallDoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "walls are raised by root only";
    std::optional<WallHolder> killed(std::in_place, testing::free_port());
    WallHolder running(testing::free_port());
    const auto kept = PortWall::raise(testing::free_port());
    ASSERT_TRUE(kept) << kept.error().display();
    killed->kill();
    // Rules as iptables would be given them by hand.
    const auto by_hand = [](std::string_view action, std::uint16_t port, const std::string& tag) {
        Command command;
        command.program = "/usr/sbin/iptables";
        command.args = {"-w", "5", std::string(action), "OUTPUT", "-o", "lo", "-p", "tcp", "-d", "127.0.0.1", "--dport",
                        std::to_string(port), "--syn", "-m", "comment", "--comment", tag, "-j", "REJECT",
                        "--reject-with", "tcp-reset"};
        auto child = spawn_child(command);
        EXPECT_TRUE(child);
        if (!child) return;
        EXPECT_TRUE(testing::run_task(child->wait())->success()) << action << " " << tag;
    };
    // A rule of this process's around a port it walls no more, as a failed removal leaves it.
    const std::uint16_t forgotten = testing::free_port();
    by_hand("-I", forgotten, wall_tag(forgotten));
    // One of a daemon in another process id namespace, whose process id means nothing here.
    const std::uint16_t elsewhere_port = testing::free_port();
    const std::string elsewhere = fmt::format("morvane-hostd:ns=1:pid=999999:start=1:port={}", elsewhere_port);
    by_hand("-I", elsewhere_port, elsewhere);
    // No daemon here ever takes that one down: the test does, however it ends.
    struct RemovedAtEnd {
        std::function<void()> remove;
        ~RemovedAtEnd() { remove(); }
    } const elsewhere_removed{[&] { by_hand("-D", elsewhere_port, elsewhere); }};
    // A wall another test's daemon raises meanwhile takes the killed one's rule, as the next
    // start here would: another daemon is killed until its rule is seen left behind.
    for (int tries = 1; tries < 5 && !has_tag_starting(killed->tag()); ++tries) {
        killed.emplace(testing::free_port());
        killed->kill();
    }
    ASSERT_TRUE(has_tag_starting(killed->tag())) << "a kill leaves the rule";
    ASSERT_TRUE(has_tag(wall_tag(forgotten)));

    // The next start of any daemon: here this one's next wall.
    const std::uint16_t next_port = testing::free_port();
    auto next = PortWall::raise(next_port);
    ASSERT_TRUE(next) << next.error().display();
    struct Case {
        const char* whose;
        bool present;
        bool expected;
    };
    const Case cases[] = {
        {"the killed daemon's", has_tag_starting(killed->tag()), false},
        {"this daemon's forgotten one", has_tag(wall_tag(forgotten)), false},
        {"the running daemon's", has_tag_starting(running.tag()), true},
        {"this daemon's earlier one", has_tag(kept->tag()), true},
        {"this daemon's new one", has_tag(wall_tag(next_port)), true},
        {"another namespace's daemon's", has_tag(elsewhere), true},
    };
    for (const Case& c : cases) EXPECT_EQ(c.present, c.expected) << c.whose;

    // The running daemon is killed in turn: its wall goes with this one's next.
    running.kill();
    { [[maybe_unused]] const PortWall lowered = std::move(*next); }
    EXPECT_TRUE(has_tag_starting(running.tag()));
    ASSERT_TRUE(PortWall::raise(next_port));
    EXPECT_FALSE(has_tag_starting(running.tag()));
    EXPECT_FALSE(has_tag(wall_tag(next_port))) << "taken down with the temporary";
}

// Any user can read a process's arguments: the port a wall guards never appears in those of
// the programs that raise and lower it, or another user could bind it before the
// builder-loop does.
TEST(PortWall, ThePortNeverStandsOnACommandLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "walls are raised by root only";
    testing::TempDir tools;
    for (const char* tool : {"iptables", "iptables-restore"}) {
        testing::write_script(tools / tool, fmt::format("#!/bin/sh\necho \"$*\" >> {}\nexec /usr/sbin/{} \"$@\"\n",
                                                        (tools / "arguments").string(), tool));
    }
    const testing::ScopedEnv path("PATH", (tools.path().string() + ":/usr/sbin:/usr/bin:/sbin:/bin"));
    const std::uint16_t port = testing::free_port();
    {
        auto wall = PortWall::raise(port);
        ASSERT_TRUE(wall) << wall.error().display();
        EXPECT_TRUE(has_tag(wall_tag(port)));
    }
    EXPECT_FALSE(has_tag(wall_tag(port))) << "lowered";
    const std::string arguments = testing::read_file(tools / "arguments");
    EXPECT_NE(arguments, "") << "the tools ran";
    EXPECT_EQ(arguments.find(std::to_string(port)), std::string::npos) << arguments;
}

// The status names what the wall reset, and says beside what the watch found when the port
// is not walled.
TEST(PortWall, TheStatusSaysWhatTheWallResetAndWhenThePortIsNotWalled) {
    struct Case {
        LoopPortReport report;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{0, 0, std::nullopt, false, true}, std::nullopt},
        {{0, 0, std::nullopt, false, false}, std::nullopt},
        {{40, 0, std::nullopt, false, true}, "reset 40 connections to port 5100 not made by the daemon"},
        {{0, 3, 0u, true, true}, "closed 3 connections to port 5100 not made by the daemon (the last from uid 0)"},
        {{0, 7, 65534u, true, false},
         "closed 7 connections to port 5100 not made by the daemon (the last from uid 65534), port 5100 not walled"},
        {{2, 1, 0u, true, true},
         "reset 2 connections to port 5100 not made by the daemon; closed 1 connections to port 5100 not made by the "
         "daemon (the last from uid 0)"},
    };
    for (const Case& c : cases) {
        ForwardsReport report;
        report.loop_port = c.report;
        report.loop_port_number = 5100;
        EXPECT_EQ(forwards_problem(report), c.expected);
    }
}

}  // namespace
}  // namespace morvane::host_core::builder
