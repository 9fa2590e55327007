// The home builder as the daemon runs it, under a limit of open descriptors and another
// user's flood: the real executable started through prlimit, a real OpenSSH server for its
// tunnel, the stand-in builder-loop prepared by its first turn, and uid 65534 as the other
// user. Whatever the flood, the daemon's own work keeps the descriptors it needs, and every
// way out of the daemon takes the builder-loop, its tunnel and the wall around its port down.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control_plane/control_plane.hpp"
#include "e2e/support/builder_host.hpp"
#include "host_core/builder/link/port_wall.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/exe_run.hpp"
#include "host_core/support/loopback_sshd.hpp"
#include "host_core/support/squatter.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// The tags of the walls of the daemon with process id `daemon` now in the OUTPUT chains.
std::set<std::string> wall_tags_of(pid_t daemon) {
    std::set<std::string> tags;
    const auto rules = wall_rules();
    EXPECT_TRUE(rules) << rules.error().display();
    if (!rules) return tags;
    for (const WallRule& rule : *rules) {
        if (rule.tag.find(fmt::format(":pid={}:", daemon)) != std::string::npos) tags.insert(rule.tag);
    }
    return tags;
}

bool still_running(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && !testing::has_ended(pid); }

// A host whose daemon runs the home builder through a real ssh tunnel: the control-plane
// stand-in hands it the tunnel to a loopback sshd whose local forward leads to an
// authorization endpoint that approves "Bearer genuine-token" only, and the daemon's ssh
// publishes the builder-loop on `published` rather than on a slot port.
class BuilderHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "another user is uid 65534, for root only";
        ASSERT_NO_FATAL_FAILURE(sshd.start());
        fs::create_directories(home);
        cp = e2e::builder_control_plane();
        ASSERT_TRUE(cp);
        cp->set_builder_tunnel(sshd.tunnel(fmt::format("127.0.0.1:{}", authz.port())));
        testing::write_script(tools / "ssh", fmt::format(R"(#!/usr/bin/python3
import os, re, sys
os.execv("/usr/bin/ssh", ["ssh"] + [re.sub(r"^0\.0\.0\.0:1884[0-3]:", "0.0.0.0:{}:", a) for a in sys.argv[1:]])
)",
                                                         published));
        testing::write_script(tools / "caffeinate", "#!/bin/sh\nexec sleep 300\n");
        testing::write_cargo_stand_in(tools);
        fs::copy_file(testing::builder_loop_stand_in(), tools / "product-morvane-builder-loop");
        const testing::Origin origin = testing::make_origin(root.path());

        const auto init = test::run_hostd({"config", "init", "--api-base", cp->base_url(), "--name", "e2e", "--dpods",
                                           "false", "--builder-work-dir", work.string()},
                                          env());
        ASSERT_EQ(init.status, 0) << init.err;
        std::string text = testing::read_file(config());
        ASSERT_NO_FATAL_FAILURE(e2e::replace_line(text, "port = 8844", fmt::format("port = {}", builder_port)));
        ASSERT_NO_FATAL_FAILURE(e2e::replace_line(text, "auth_port = 18901", fmt::format("auth_port = {}", auth_port)));
        ASSERT_NO_FATAL_FAILURE(e2e::replace_line(text, "interval_secs = ", "interval_secs = 5"));
        ASSERT_NO_FATAL_FAILURE(e2e::replace_line(text, "auto_update = ", "auto_update = false"));
        ASSERT_NO_FATAL_FAILURE(e2e::replace_line(text, "repo_url = ", fmt::format("repo_url = \"{}\"", origin.url())));
        testing::write_file(config(), text);
    }

    std::vector<std::pair<std::string, std::string>> env() const {
        return {{"HOME", home.string()},
                {"PATH", tools.string() + ":/usr/local/bin:/usr/bin:/bin"},
                {"MORVANE_API_KEY", "e2e-key"},
                {"LOG_FORMAT", "json"}};
    }
    fs::path config() const { return home / ".morvane" / "host" / "config.toml"; }
    fs::path host_dir() const { return home / ".morvane" / "host"; }
    fs::path loop_log() const { return work / "hostd" / "logs" / "builder-loop.log"; }

    // `run` started with its soft and hard limits of open descriptors at `descriptors`; with
    // `own_session`, as the leader of a session and process group of its own, as a terminal
    // starts it.
    void start(std::size_t descriptors, bool own_session = false) {
        std::vector<std::string> args{fmt::format("--nofile={}", descriptors), "--", test::hostd_exe(), "run"};
        if (own_session) args.insert(args.begin(), "/usr/bin/prlimit");
        daemon = std::make_unique<test::Background>(own_session ? "/usr/bin/setsid" : "/usr/bin/prlimit", args, env(),
                                                    root / "run");
    }

    // One build through the tunnel: true when the builder-loop ran it.
    bool build() const {
        const auto answer = testing::exchange(
            published, "POST /build HTTP/1.0\r\nAuthorization: Bearer genuine-token\r\n\r\n", 10s);
        return answer && answer->find("\r\n\r\napproved") != std::string::npos;
    }

    // The process ids of the builder-loop (from its first log line) and of ssh (the
    // daemon's child running /usr/bin/ssh).
    pid_t loop_pid() const {
        const std::string first = testing::read_file(loop_log());
        const auto report = nlohmann::json::parse(first.substr(0, first.find('\n')), nullptr, false);
        return report.is_object() ? report.value("pid", 0) : 0;
    }
    pid_t ssh_pid() const {
        for (const pid_t child : test::children_of(daemon->pid())) {
            std::error_code ec;
            if (fs::read_symlink(fmt::format("/proc/{}/exe", child), ec).filename() == "ssh") return child;
        }
        return 0;
    }

    // The builder-loop's port, from the environment it reported.
    std::uint16_t loop_port() const {
        const std::string first = testing::read_file(loop_log());
        const auto report = nlohmann::json::parse(first.substr(0, first.find('\n')), nullptr, false);
        if (!report.is_object()) return 0;
        return static_cast<std::uint16_t>(std::stoul(report["env"].value("BUILDER_PORT", "0")));
    }

    // The process id and port of the builder-loop started last (the log holds each start's
    // first line).
    std::pair<pid_t, std::uint16_t> last_loop() const {
        std::istringstream lines(testing::read_file(loop_log()));
        std::pair<pid_t, std::uint16_t> last{0, 0};
        for (std::string line; std::getline(lines, line);) {
            const auto report = nlohmann::json::parse(line, nullptr, false);
            if (!report.is_object() || !report.contains("pid") || !report.contains("env")) continue;
            last = {report.value("pid", 0),
                    static_cast<std::uint16_t>(std::stoul(report["env"].value("BUILDER_PORT", "0")))};
        }
        return last;
    }

    // Waits until the builder-loop runs and a build goes through the tunnel.
    void until_building() {
        ASSERT_TRUE(testing::eventually([&] { return loop_pid() != 0; }, 90s)) << daemon->out() << daemon->err();
        ASSERT_TRUE(testing::eventually([&] { return build(); }, 60s)) << daemon->out() << sshd.log();
    }

    testing::LoopbackSshd sshd;
    testing::EchoServer authz{[](const std::string& request) {
        const std::string verdict = request.find("Bearer genuine-token") != std::string::npos ? "approved" : "denied";
        return fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n{}", verdict.size(), verdict);
    }};
    TempDir root;
    const fs::path home = root / "home";
    const fs::path work = root / "work";
    const fs::path tools = root / "tools";
    const std::uint16_t published = testing::free_port();
    const std::uint16_t builder_port = testing::free_port();
    const std::uint16_t auth_port = testing::free_port();
    std::unique_ptr<control_plane::ControlPlane> cp;
    std::unique_ptr<test::Background> daemon;
};

// What the statuses the daemon wrote while it was watched said: each turn's builder error,
// by the turn's time.
struct Watched {
    std::set<std::uint64_t> turns;
    std::set<std::string> errors;
};

// Reads the status file every 200 ms until `done`.
Watched watch_statuses(const fs::path& host_dir, const std::atomic<bool>& done) {
    Watched watched;
    while (!done) {
        const auto status = nlohmann::json::parse(testing::read_file(host_dir / "status.json"), nullptr, false);
        if (status.is_object() && status.contains("last_attempt_ms")) {
            watched.turns.insert(status["last_attempt_ms"].get<std::uint64_t>());
            const std::string error = e2e::builder_error(host_dir);
            if (!error.empty()) watched.errors.insert(error);
        }
        std::this_thread::sleep_for(200ms);
    }
    return watched;
}

// Twelve processes of another user connect and close as fast as they can, six on the auth
// port and six on the builder port, while the daemon runs at the usual soft limit of 1,024
// descriptors, which it cannot raise (the hard limit is the same). Each connection a sweep
// accepts costs a descriptor until it is closed: the sweeps take no more than the daemon can
// spare beyond its own work, so every turn lists the wall around the builder-loop's port,
// nothing of the daemon's fails for want of a descriptor, and 19 of 20 builds or more are
// answered.
TEST_F(BuilderHost, AFloodAtTheUsualDescriptorLimitStopsNoBuildAndTheWallIsListedEveryTurn) {
    constexpr double FLOOD_SECONDS = 20;
    constexpr std::size_t BUILDS = 20;
    start(1024);
    ASSERT_NO_FATAL_FAILURE(until_building());
    ASSERT_EQ(wall_tags_of(daemon->pid()).size(), 1u) << daemon->out();

    testing::ConnectCloseFlood on_auth;
    testing::ConnectCloseFlood on_builder;
    on_auth.start(auth_port, 6, FLOOD_SECONDS);
    on_builder.start(builder_port, 6, FLOOD_SECONDS);
    std::atomic<bool> done{false};
    Watched watched;
    std::thread watcher([&] { watched = watch_statuses(host_dir(), done); });
    std::size_t approved = 0;
    std::set<std::size_t> walls_seen;
    const auto first = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < BUILDS; ++i) {
        std::this_thread::sleep_until(first + 1s + i * std::chrono::milliseconds(static_cast<int>((FLOOD_SECONDS - 2) * 1000 / BUILDS)));
        if (build()) ++approved;
        walls_seen.insert(wall_tags_of(daemon->pid()).size());
    }
    ASSERT_TRUE(testing::eventually([&] { return on_auth.finished() && on_builder.finished(); }, 30s));
    done = true;
    watcher.join();

    const std::string out = daemon->out();
    std::cout << fmt::format("{} turns watched; the other user made {} connects; {} of {} builds approved\n",
                             watched.turns.size(), on_auth.made() + on_builder.made(), approved, BUILDS);
    for (const auto& error : watched.errors) std::cout << "status: " << error << "\n";
    EXPECT_GT(on_auth.made() + on_builder.made(), 20'000u);
    EXPECT_GE(approved, BUILDS - 1);
    EXPECT_GE(watched.turns.size(), 3u);
    EXPECT_EQ(walls_seen, std::set<std::size_t>{1});
    // The flood is named by every turn that met it, and nothing of the daemon's failed.
    EXPECT_FALSE(watched.errors.empty());
    for (const auto& error : watched.errors) {
        EXPECT_EQ(error.find("not walled"), std::string::npos) << error;
        EXPECT_EQ(error.find("Too many open files"), std::string::npos) << error;
    }
    EXPECT_EQ(e2e::events(out, "home builder-loop port wall not read").size(), 0u) << out;
    EXPECT_EQ(e2e::events(out, "home builder-loop port not walled").size(), 0u) << out;
    EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
    EXPECT_FALSE(e2e::events(out, "home builder port connections refused").empty()) << out;

    ASSERT_TRUE(still_running(daemon->pid()));
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait(60s), 0) << daemon->out() << daemon->err();
    EXPECT_TRUE(wall_tags_of(daemon->pid()).empty());
}

// Descriptors open in the process `pid` now.
std::size_t open_descriptors_of(pid_t pid) {
    std::error_code ec;
    const fs::directory_iterator fds(fmt::format("/proc/{}/fd", pid), ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// The same flood near the daemon's descriptor limit. First the limit is lowered, while the
// daemon runs, to a few above the descriptors it holds: the sweeps have none to spare beyond
// the reserve and leave the flood in the kernel's queues, which the status names, and the
// daemon goes on. Then a daemon starts with a limit a little under what the first one held:
// its own steps, or its sweeps, find no descriptor, and it says so, in its log or in the error
// it ends on. Either way, on its way out, by itself or asked to, it takes the builder-loop, ssh
// and the wall down: iptables finds the descriptors the wall kept for its own end.
TEST_F(BuilderHost, AFloodAtALimitTooLowForATurnIsNamedAndTheWayOutLeavesNoRule) {
    std::size_t held = 0;  // by the first daemon once it builds
    for (const bool lowered_while_running : {true, false}) {
        const char* name = lowered_while_running ? "a few above what it holds" : "started under what it needs";
        start(lowered_while_running ? 1024 : held - 2);
        pid_t loop = 0;
        pid_t ssh = 0;
        if (lowered_while_running) {
            ASSERT_NO_FATAL_FAILURE(until_building());
            loop = loop_pid();
            ssh = ssh_pid();
            ASSERT_NE(ssh, 0);
            ASSERT_EQ(wall_tags_of(daemon->pid()).size(), 1u) << daemon->out();
            held = open_descriptors_of(daemon->pid());
            testing::shell(fmt::format("/usr/bin/prlimit --pid {} --nofile={}", daemon->pid(), held + 8));
        } else {
            // Its builder-loop starts, and its wall goes up, before the limit is met.
            ASSERT_TRUE(testing::eventually([&] { return loop_pid() != 0; }, 60s)) << daemon->out() << daemon->err();
            loop = loop_pid();
            ssh = ssh_pid();
        }
        testing::ConnectCloseFlood on_auth;
        testing::ConnectCloseFlood on_builder;
        on_auth.start(auth_port, 6, 15);
        on_builder.start(builder_port, 6, 15);
        // Started under what it needs, the daemon meets the limit in its own steps, or first in
        // its sweeps, which keep their reserve: it names it either way.
        const std::string spare = "left waiting: no descriptor to spare under the daemon's limit of";
        const std::vector<std::string> named =
            lowered_while_running ? std::vector<std::string>{spare} : std::vector<std::string>{"Too many open files", spare};
        const auto said = [&] {
            const std::string text = daemon->out() + daemon->err() + testing::read_file(host_dir() / "status.json");
            return std::ranges::any_of(named, [&](const std::string& n) { return text.find(n) != std::string::npos; });
        };
        EXPECT_TRUE(testing::eventually(said, 30s)) << name << "\n" << daemon->out() << daemon->err();
        ASSERT_TRUE(testing::eventually([&] { return on_auth.finished() && on_builder.finished(); }, 30s));
        const bool running = still_running(daemon->pid());
        std::cout << fmt::format("{}, {} descriptors held: the daemon {}\n", name, held,
                                 running ? "went on" : "ended by itself");
        if (lowered_while_running) {
            EXPECT_TRUE(running) << daemon->out() << daemon->err();
        }
        if (running) daemon->signal(SIGTERM);
        ASSERT_TRUE(daemon->wait(60s)) << daemon->out();
        const std::string out = daemon->out();
        EXPECT_EQ(e2e::events(out, "home builder port wall not taken down").size(), 0u) << name << "\n" << out;
        EXPECT_TRUE(wall_tags_of(daemon->pid()).empty()) << name << "\n" << out << daemon->err();
        EXPECT_TRUE(testing::eventually([&] { return !still_running(loop) && !still_running(ssh); }, 10s)) << name;
    }
}

// A status the daemon cannot write ends `run`, as it always has; the builder-loop, ssh and
// the wall around the builder-loop's port go with it.
TEST_F(BuilderHost, AStatusThatCannotBeWrittenEndsTheRunWithTheBuilderDown) {
    start(1024);
    ASSERT_NO_FATAL_FAILURE(until_building());
    const pid_t loop = loop_pid();
    const pid_t ssh = ssh_pid();
    ASSERT_NE(ssh, 0);
    ASSERT_EQ(wall_tags_of(daemon->pid()).size(), 1u) << daemon->out();
    // The status file's name taken by a directory that is not empty: the next write cannot
    // put its file in its place.
    const fs::path status = host_dir() / "status.json";
    fs::remove(status);
    fs::create_directories(status / "taken");
    const auto ended = daemon->wait(30s);
    ASSERT_EQ(ended, 1) << daemon->out() << daemon->err();
    EXPECT_NE(daemon->err().find("write the last status"), std::string::npos) << daemon->err();
    EXPECT_TRUE(wall_tags_of(daemon->pid()).empty()) << daemon->out();
    EXPECT_TRUE(testing::eventually([&] { return !still_running(loop) && !still_running(ssh); }, 10s));
}

// Another user (uid 65534) binds, without listening, every port from `first` up to `last` on
// `address`, taking again each one it could not take, until killed.
constexpr std::string_view BINDS = R"(
import resource, socket, sys, time
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
address, first, last = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
held = {}
announced = False
while True:
    for port in range(first, last):
        if port in held:
            continue
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((address, port))
            held[port] = s
        except OSError:
            s.close()
    if not announced:
        print("bound", len(held), flush=True)
        announced = True
    time.sleep(0.05)
)";

Child bind_ports_as_another_user(const std::string& address, std::uint16_t first, std::uint16_t last) {
    Command command;
    command.program = "/usr/bin/setpriv";
    command.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", std::string(BINDS),
                    address, std::to_string(first), std::to_string(last)};
    command.out = Stdio::capture();
    auto child = spawn_child(command);
    EXPECT_TRUE(child);
    EXPECT_TRUE(testing::eventually([&] {
        child->drain_output();
        return child->output().find("bound") != std::string::npos;
    }, 60s));
    return std::move(*child);
}

// The host's own status's last error.
std::string host_error(const fs::path& host_dir) {
    const auto status = nlohmann::json::parse(testing::read_file(host_dir / "status.json"), nullptr, false);
    return status.is_object() && status["last_error"].is_string() ? status["last_error"].get<std::string>() : "";
}

// The builder-loop's port is drawn from the ports below the range of outgoing connections'
// (narrowed here, in the test's own network, to 10000-11999). Another user binding all of
// them on 127.0.0.2 keeps none from 127.0.0.1, where the builder-loop listens: a builder-loop
// started again gets one, named in the log, and builds go on. Bound on 127.0.0.1 too, no
// port is left: the host's status and the log say so, naming uid 65534, a wall left by a
// killed daemon is removed meanwhile though no wall goes up, and once the other user lets go
// the builder-loop runs again and the host's status no longer names it.
TEST_F(BuilderHost, AFloodOfBoundPortsOverTheWholeRangeIsNamedWithItsHolderAndStopsNoBuildWhileItCan) {
    struct stat own{};
    struct stat parents{};
    if (::stat("/proc/self/ns/net", &own) != 0 || ::stat(fmt::format("/proc/{}/ns/net", ::getppid()).c_str(), &parents) != 0 ||
        own.st_ino == parents.st_ino) {
        GTEST_SKIP() << "the range of local ports is narrowed in a network of the test's own only";
    }
    testing::write_file("/proc/sys/net/ipv4/ip_local_port_range", "12000 60999\n");
    start(1024);
    ASSERT_NO_FATAL_FAILURE(until_building());
    const auto first = last_loop();
    ASSERT_NE(first.first, 0);

    std::optional<Child> on_other = bind_ports_as_another_user("127.0.0.2", 10000, 12000);
    ::kill(first.first, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] { return last_loop().first != first.first && build(); }, 60s))
        << daemon->out();
    const auto second = last_loop();
    EXPECT_GE(second.second, 10000);
    EXPECT_LT(second.second, 12000);
    std::size_t approved = 0;
    for (int i = 0; i < 3; ++i) approved += build() ? 1 : 0;
    EXPECT_EQ(approved, 3u);
    const auto taken = e2e::events(daemon->out(), "home builder-loop port is taken on other addresses");
    ASSERT_FALSE(taken.empty()) << daemon->out();

    std::optional<Child> on_loopback = bind_ports_as_another_user("127.0.0.1", 10000, 12000);
    ::kill(second.first, SIGKILL);
    const std::string named = "pick a port for the builder-loop: none free among 1000 tried (held by uid 65534)";
    EXPECT_TRUE(testing::eventually([&] { return host_error(host_dir()).find(named) != std::string::npos; }, 60s))
        << host_error(host_dir()) << "\n" << daemon->out();
    EXPECT_EQ(host_error(host_dir()).find("home builder stopped: "), 0u) << host_error(host_dir());
    EXPECT_EQ(e2e::builder_error(host_dir()), "no builder-loop: " + named);
    EXPECT_FALSE(e2e::events(daemon->out(), "home builder-loop not started").empty()) << daemon->out();
    EXPECT_FALSE(build());

    // A killed daemon's wall, as its rule stands after a kill -9: removed by a turn that
    // raises none.
    const std::string own_tag = wall_tag(1);
    const std::string killed = fmt::format("{}pid=999999:start=1:port=11111", own_tag.substr(0, own_tag.find("pid=")));
    testing::shell(fmt::format("iptables -w 5 -I OUTPUT -p tcp --dport 11111 --syn -m comment --comment {} "
                               "-j REJECT --reject-with tcp-reset",
                               killed));
    const auto standing = [&] {
        const auto rules = wall_rules();
        return !rules || std::any_of(rules->begin(), rules->end(), [&](const WallRule& rule) { return rule.tag == killed; });
    };
    EXPECT_TRUE(testing::eventually([&] { return !standing(); }, 30s)) << daemon->out();
    if (standing()) testing::shell(fmt::format("iptables -w 5 -D OUTPUT -p tcp --dport 11111 --syn -m comment --comment {} "
                                               "-j REJECT --reject-with tcp-reset", killed));

    on_loopback.reset();
    on_other.reset();
    EXPECT_TRUE(testing::eventually([&] { return build(); }, 60s)) << daemon->out();
    EXPECT_TRUE(testing::eventually([&] { return host_error(host_dir()).empty(); }, 30s)) << host_error(host_dir());

    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait(60s), 0) << daemon->out() << daemon->err();
    EXPECT_TRUE(wall_tags_of(daemon->pid()).empty());
}

// A firewall reloaded without the wall, or its rules deleted by hand, leaves the
// builder-loop's port open: the next turn finds it gone, logs it and raises it again, in
// both families.
TEST_F(BuilderHost, AWallTakenAwayIsRaisedAgainByTheNextTurn) {
    start(1024);
    ASSERT_NO_FATAL_FAILURE(until_building());
    const auto rules_of_daemon = [&] {
        std::vector<WallRule> found;
        if (auto rules = wall_rules()) {
            for (const WallRule& rule : *rules) {
                if (rule.tag.find(fmt::format(":pid={}:", daemon->pid())) != std::string::npos) found.push_back(rule);
            }
        }
        return found;
    };
    const auto raised = rules_of_daemon();
    ASSERT_FALSE(raised.empty()) << daemon->out();
    for (WallRule rule : raised) {
        rule.args[0] = "-D";
        Command command;
        command.program = rule.family == AF_INET6 ? "/usr/sbin/ip6tables" : "/usr/sbin/iptables";
        command.args = {"-w", "5"};
        command.args.insert(command.args.end(), rule.args.begin(), rule.args.end());
        auto child = spawn_child(command);
        ASSERT_TRUE(child);
        ASSERT_TRUE(testing::run_task(child->wait())->success());
    }
    ASSERT_TRUE(rules_of_daemon().empty());
    EXPECT_TRUE(testing::eventually([&] { return rules_of_daemon().size() == raised.size(); }, 30s)) << daemon->out();
    EXPECT_FALSE(e2e::events(daemon->out(), "home builder-loop port wall raised again").empty()) << daemon->out();
    EXPECT_TRUE(build());

    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait(60s), 0) << daemon->out() << daemon->err();
    EXPECT_TRUE(wall_tags_of(daemon->pid()).empty());
}

// A terminal sends its signals to the daemon's whole process group: a burst of Ctrl-C
// while the daemon takes its wall down, or a Ctrl-\, ends the daemon as SIGTERM does, with
// the builder-loop, ssh and every rule gone; the packet-filter programs, in a group of their
// own, are never reached by them.
TEST_F(BuilderHost, TerminalSignalsToTheDaemonsGroupEndItCleanlyAndLeaveNoRule) {
    struct Case {
        const char* name;
        int signo;
        int count;
        std::chrono::milliseconds gap;
    };
    const Case cases[] = {
        {"ten Ctrl-C 25 ms apart", SIGINT, 10, 25ms},
        {"Ctrl-\\ (SIGQUIT)", SIGQUIT, 1, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(1024, true);
        ASSERT_NO_FATAL_FAILURE(until_building());
        const pid_t loop = last_loop().first;
        const pid_t ssh = ssh_pid();
        ASSERT_EQ(wall_tags_of(daemon->pid()).size(), 1u) << daemon->out();
        for (int i = 0; i < c.count; ++i) {
            ::kill(-daemon->pid(), c.signo);
            std::this_thread::sleep_for(c.gap);
        }
        ASSERT_EQ(daemon->wait(60s), 0) << daemon->out() << daemon->err();
        const std::string out = daemon->out();
        EXPECT_EQ(e2e::events(out, "home builder port wall not taken down").size(), 0u) << out;
        EXPECT_TRUE(wall_tags_of(daemon->pid()).empty()) << out;
        EXPECT_TRUE(testing::eventually([&] { return !still_running(loop) && !still_running(ssh); }, 10s));
    }
}

}  // namespace
}  // namespace morvane::host_core::builder

