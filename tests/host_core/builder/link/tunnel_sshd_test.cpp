// The tunnel against a real OpenSSH server on the loopback interface.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <set>
#include <thread>
#include <vector>

#include "host_core/builder/link/forwards.hpp"
#include "host_core/builder/link/tunnel.hpp"
#include "host_core/builder/link/tunnel_watch.hpp"
#include "host_core/builder/state.hpp"
#include "host_core/builder/supervisor.hpp"
#include "host_core/builder/tree/use_note.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/loopback_sshd.hpp"
#include "host_core/support/squatter.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace {

// What the owner's builds during a flood came to: how many were approved, and how long
// each took to be answered, in the order they began.
struct Builds {
    std::size_t approved = 0;
    std::vector<double> seconds;
};

// Begins `count` builds (`build` says whether one was approved) once `flooding` is set and
// a second has passed, spread evenly over the rest of a flood of `flood_seconds` but its
// last second. Each begins on time however long the ones before it wait for their answers,
// so that all of them meet the flood; `answered` is set once the last is answered, and
// the tunnel must stay until then.
template <typename Build>
Builds spread_over_flood(const std::atomic<bool>& flooding, std::size_t count, double flood_seconds, Build&& build,
                         std::atomic<bool>& answered) {
    using namespace std::chrono_literals;
    while (!flooding) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1s);
    const auto period = std::chrono::milliseconds(static_cast<int>((flood_seconds - 2) * 1000 / count));
    std::vector<char> approved(count, 0);
    Builds builds;
    builds.seconds.resize(count);
    {
        std::vector<std::jthread> running;
        const auto first = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            std::this_thread::sleep_until(first + i * period);
            running.emplace_back([&, i] {
                const auto begun = std::chrono::steady_clock::now();
                approved[i] = build() ? 1 : 0;
                builds.seconds[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
            });
        }
    }
    builds.approved = static_cast<std::size_t>(std::count(approved.begin(), approved.end(), 1));
    answered = true;
    return builds;
}

// Waits, a turn's coroutine, until the owner's builds are all answered.
Task<void> until_answered(const std::atomic<bool>& answered) {
    while (!answered) co_await runtime::sleep_for(std::chrono::milliseconds(50));
}
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

class SshTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(sshd.start());
        config.port = testing::free_port();
        config.auth_port = testing::free_port();
        tunnel = sshd.tunnel(fmt::format("127.0.0.1:{}", auth_server.port()));
    }

    std::string tunnel_log() const { return testing::read_file(paths.log("tunnel")); }

    // The tests publish on ports of their own rather than the four slot ports, so that
    // runs side by side on one machine do not meet.
    Result<Child> start(std::uint16_t server_port) { return start_tunnel_ssh(paths, env, tunnel, server_port); }

    // Starts a tunnel with the daemon's ends of its forwards (this process stands for the
    // builder-loop, serving the builder port), checks that it carries bytes both ways, and
    // stops it.
    void expect_forwarding() {
        runtime::block_on([](SshTunnel& t) -> Task<void> { co_await t.forwarding(); }(*this));
    }

    Task<void> forwarding() {
        auto forwards = LoopForwards::open(config, paths);
        if (!forwards) {
            ADD_FAILURE() << forwards.error().display();
            co_return;
        }
        EXPECT_TRUE(forwards->serve(::getpid(), builder_server.port()));
        const std::uint16_t published = testing::free_port();
        auto child = start(published);
        if (!child) {
            ADD_FAILURE() << child.error().display();
            co_return;
        }
        std::optional<TunnelProcess> running{TunnelProcess{std::move(*child), tunnel, steady_clock()->now(), 0, {}}};

        // The tunnel server's slot port leads to the builder-loop's port ...
        auto reach = [published] {
            std::optional<std::string> answer;
            testing::eventually(
                [&] {
                    answer = testing::exchange(published, "GET /queue", 2s);
                    return answer && !answer->empty();
                },
                20s);
            return answer;
        };
        EXPECT_EQ(co_await runtime::spawn_blocking(std::move(reach)), "builder-loop got GET /queue")
            << tunnel_log() << sshd.log();
        // ... and the local forward leads to the authorization target.
        auto ask = [port = config.auth_port] { return testing::exchange(port, "check"); };
        EXPECT_EQ(co_await runtime::spawn_blocking(std::move(ask)), "authz got check");

        auto status = running->child.try_wait();
        EXPECT_TRUE(status && !status->has_value());  // still connected
        co_await stop_tunnel(running);
        EXPECT_FALSE(running.has_value());
        auto closed = [published] { return testing::eventually([&] { return !testing::accepts(published); }); };
        EXPECT_TRUE(co_await runtime::spawn_blocking(std::move(closed)));
        co_await forwards->close();
    }

    // The home builder as the daemon runs it, with the stand-in builder-loop installed: the
    // daemon's ssh publishes on `published` rather than on the slot ports (so that runs side
    // by side on one machine do not meet), and the authorization endpoint approves only
    // "Bearer genuine-token".
    void run_as_the_daemon(std::uint16_t published) {
        testing::write_script(tools / "ssh", fmt::format(R"(#!/usr/bin/python3
import os, re, sys
os.execv("/usr/bin/ssh", ["ssh"] + [re.sub(r"^0\.0\.0\.0:1884[0-3]:", "0.0.0.0:{}:", a) for a in sys.argv[1:]])
)",
                                                         published));
        testing::write_script(tools / "caffeinate", "#!/bin/sh\nexec sleep 300\n");
        path_env.emplace("PATH", tools.path().string() + ":/usr/bin:/bin");
        home_env.emplace("HOME", (scratch / "home").string());
        const testing::Origin origin = testing::make_origin(scratch.path());
        config.port = testing::free_port();
        config.repo_url = origin.url();
        authz.emplace([](const std::string& request) {
            const bool genuine = request.find("Bearer genuine-token") != std::string::npos;
            const std::string verdict = genuine ? "approved" : "denied";
            return fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n{}", verdict.size(), verdict);
        });
        enabled = BuilderInputs{"user-7", "mac-mini", sshd.tunnel(fmt::format("127.0.0.1:{}", authz->port()))};
        // The builder-loop is built as the daemon builds it, by its first turn: git from the
        // origin, the cargo stand-in copying the stand-in builder-loop.
        testing::write_cargo_stand_in(tools.path());
        fs::copy_file(testing::builder_loop_stand_in(), tools / "product-morvane-builder-loop");
        supervisor.emplace(config, work / "builder");
        const BuilderStatus prepared = testing::run_task(supervisor->reconcile(enabled));
        ASSERT_EQ(prepared.phase, "preparing") << prepared.last_error.value_or("");
        ASSERT_TRUE(fs::exists(supervisor->paths().binary())) << prepared.last_error.value_or("");
        testing::write_file(supervisor->paths().revision_file(), "0123abcd\n");
    }

    // How many builds the builder-loop ran for the bearer `token`.
    std::size_t approved(std::string_view token) const {
        const std::string log = testing::read_file(supervisor->paths().log("builder-loop"));
        std::size_t count = 0;
        const std::string line = fmt::format("build approved for Bearer {}\n", token);
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++count;
        return count;
    }

    testing::LoopbackSshd sshd;
    testing::EchoServer builder_server{[](const std::string& request) { return "builder-loop got " + request; }};
    testing::EchoServer auth_server{[](const std::string& request) { return "authz got " + request; }};
    TempDir work;
    BuilderPaths paths{work / "work"};
    ChildEnv env{tool_path(), paths.git_config(), paths.work_dir};
    BuilderConfig config;
    HomeBuilderTunnel tunnel;
    // Set by run_as_the_daemon.
    TempDir tools;
    TempDir scratch;
    std::optional<testing::ScopedEnv> path_env;
    std::optional<testing::ScopedEnv> home_env;
    std::optional<testing::EchoServer> authz;
    BuilderInputs enabled;
    std::optional<BuilderSupervisor> supervisor;
};

// The last error of a turn a second, up to ten, until one has none: what a flood left in the
// kernel's queues is counted after it has ended, and then the status is clear again.
Task<std::optional<std::string>> error_once_settled(BuilderSupervisor& supervisor, const BuilderInputs& enabled) {
    std::optional<std::string> error;
    for (int turn = 0; turn < 10; ++turn) {
        error = (co_await supervisor.reconcile(enabled)).last_error;
        if (!error) break;
        co_await runtime::sleep_for(1s);
    }
    co_return error;
}

TEST_F(SshTunnel, TheTunnelForwardsBytesBothWays) { expect_forwarding(); }

// Once the tunnel reaches the builder-loop and another user waits for its port, kills the
// builder-loop and gives how soon ssh ended after it; absent when ssh outlived it by 5 s.
Task<std::optional<std::chrono::microseconds>> kill_builder_loop(Child& builder, Child& ssh, std::uint16_t published,
                                                                   std::uint16_t port, testing::Squatter& squatter) {
    auto reach = [published] {
        return testing::eventually(
            [&] {
                const auto answer = testing::exchange(published, "GET /queue HTTP/1.0\r\n\r\n", 2s);
                return answer && answer->find("cargo_in_flight") != std::string::npos;
            },
            20s);
    };
    if (!co_await runtime::spawn_blocking(std::move(reach))) co_return std::nullopt;
    auto wait_for_port = [&squatter, port] { squatter.lie_in_wait(port); };
    co_await runtime::spawn_blocking(std::move(wait_for_port));
    auto watch = end_tunnel_with(builder, ssh);
    if (!watch || !*watch) co_return std::nullopt;
    const auto killed = std::chrono::steady_clock::now();
    (void)builder.kill(SIGKILL);
    auto ended = [pid = *ssh.pid(), killed]() -> std::optional<std::chrono::microseconds> {
        const auto deadline = killed + 5s;
        while (!testing::has_ended(pid)) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(1ms);
        }
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - killed);
    };
    co_return co_await runtime::spawn_blocking(std::move(ended));
}

TEST_F(SshTunnel, AKilledBuilderLoopTakesItsTunnelAlongBeforeAnotherUserCanTakeItsPort) {
    // The stand-in builder-loop serves its port; another user waits to bind it the moment
    // it is free.
    const std::uint16_t loop_port = testing::free_port();
    TempDir loop_dir;
    Command loop;
    loop.program = testing::builder_loop_stand_in();
    loop.env = EnvList{{"PATH", "/usr/bin:/bin"}, {"BUILDER_PORT", std::to_string(loop_port)}};
    loop.cwd = loop_dir.path();
    auto builder = spawn_child(loop);
    ASSERT_TRUE(builder);
    ASSERT_TRUE(testing::eventually([&] { return testing::accepts(loop_port); }));
    auto forwards = LoopForwards::open(config, paths);
    ASSERT_TRUE(forwards) << forwards.error().display();
    const std::uint16_t published = testing::free_port();
    auto ssh = start(published);
    ASSERT_TRUE(ssh) << ssh.error().display();
    testing::Squatter squatter;

    // The builder-loop dies as in a crash, on the daemon's runtime, with no turn to follow.
    const auto took = runtime::block_on([](Child& builder, Child& ssh, LoopForwards& forwards, std::uint16_t published,
                                           std::uint16_t port,
                                           testing::Squatter& squatter) -> Task<std::optional<std::chrono::microseconds>> {
        EXPECT_TRUE(forwards.serve(*builder.pid(), port));
        const auto took = co_await kill_builder_loop(builder, ssh, published, port, squatter);
        co_await forwards.close();
        co_return took;
    }(*builder, *ssh, *forwards, published, loop_port, squatter));
    ASSERT_TRUE(took.has_value()) << "ssh outlived the builder-loop" << tunnel_log() << sshd.log();
    std::cout << "ssh ended " << took->count() << " us after the builder-loop was killed\n";

    // The other user has the port now, and the tunnel server's port leads nowhere.
    ASSERT_TRUE(testing::eventually([&] { return squatter.listening(); })) << squatter.received();
    for (int i = 0; i < 5; ++i) {
        const auto answer = testing::exchange(published, "POST /build HTTP/1.0\r\nAuthorization: Bearer t\r\n\r\n", 1s);
        EXPECT_TRUE(!answer || answer->empty()) << *answer;
    }
    EXPECT_EQ(squatter.connections(), 0u) << squatter.received();
}

TEST_F(SshTunnel, WorkDirectoriesThatSshWouldSplitOrExpandStillConnect) {
    // A blank would split the known-hosts option, "%d" and "%h" would become ssh's home
    // directory and host name, and quotes or backslashes would be read as quoting. A ":"
    // would split a forward, and a long path would not fit a socket address.
    const std::string names[] = {"w space", "w%d", "w%%h \"q\" b\\s", "w:1:2", "w" + std::string(150, 'l')};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        paths = BuilderPaths(work / name);
        ASSERT_NO_FATAL_FAILURE(expect_forwarding());
    }
}

// The home builder as the daemon runs it, against the real sshd, for over 30 s: the tunnel
// is dropped on the server's side, ssh is killed and the builder-loop crashes, again and
// again, while another user tries every millisecond to take the auth port and the builder
// port, and a stranger keeps sending build requests with a forged token to the tunnel
// server's port. The builder-loop asks the auth port about each: no connection of it ever
// reaches the other user, and only the owner's token is approved.
TEST_F(SshTunnel, NoOtherUserAnswersTheBuilderLoopAcrossReconnectsAndDrops) {
    LogCapture logs;
    const std::uint16_t published = testing::free_port();
    ASSERT_NO_FATAL_FAILURE(run_as_the_daemon(published));

    testing::PollingSquatter squatter;
    std::atomic<bool> attacking{false};
    std::atomic<int> forged{0};
    std::atomic<int> genuine{0};
    std::thread stranger([&] {
        while (!attacking) std::this_thread::sleep_for(20ms);
        for (int i = 0; attacking; ++i) {
            const bool own = i % 8 == 0;
            (own ? genuine : forged)++;
            (void)testing::exchange(published,
                                    fmt::format("POST /build HTTP/1.0\r\nAuthorization: Bearer {}\r\n\r\n",
                                                own ? "genuine-token" : "forged"),
                                    4s);
            std::this_thread::sleep_for(20ms);
        }
    });

    struct Tally {
        std::size_t auth_port_taken = 0;  // by the other user while the builder was on
        int turns = 0;
        int dropped = 0;
        int ssh_killed = 0;
        int loops_killed = 0;
        std::set<std::string> errors;
    } tally;
    const auto approved = [this](std::string_view token) { return this->approved(token); };
    const auto begin = [&] {
        squatter.start({config.auth_port, config.port}, 90, 1.0, 1.5);
        attacking = true;
    };
    const auto end = [&] { tally.auth_port_taken = squatter.bound(config.auth_port) + squatter.bound(config.port); };
    runtime::block_on([](BuilderSupervisor& supervisor, const BuilderInputs& enabled, testing::LoopbackSshd& sshd,
                         Tally& tally, const std::function<std::size_t(std::string_view)>& approved,
                         const std::function<void()>& begin, const std::function<void()>& end) -> Task<void> {
        // The builder runs, and then the other user lies in wait.
        const BuilderStatus first = co_await supervisor.reconcile(enabled);
        EXPECT_TRUE(first.builder_running && first.tunnel_running) << first.last_error.value_or("");
        begin();
        const auto start = std::chrono::steady_clock::now();
        const auto approved_before = approved("genuine-token");
        // Disturbed for 30 s, then left alone until the owner's build goes through again.
        for (;; ++tally.turns) {
            const BuilderStatus status = co_await supervisor.reconcile(enabled);
            if (status.last_error) tally.errors.insert(*status.last_error);
            const auto ran = std::chrono::steady_clock::now() - start;
            if (ran >= 30s && (approved("genuine-token") > approved_before || ran >= 75s)) break;
            if (ran < 30s) {
                std::optional<pid_t> ssh;
                std::optional<pid_t> loop;
                {
                    auto inner = co_await supervisor.lock();
                    if (inner->tunnel) ssh = inner->tunnel->child.pid();
                    if (inner->builder) loop = inner->builder->pid();
                }
                if (tally.turns % 6 == 2) tally.dropped += sshd.drop_sessions();
                if (tally.turns % 6 == 4 && ssh && ::kill(*ssh, SIGKILL) == 0) ++tally.ssh_killed;
                if (tally.turns % 12 == 8 && loop && ::kill(*loop, SIGKILL) == 0) ++tally.loops_killed;
            }
            co_await runtime::sleep_for(1s);
        }
        end();
        co_await supervisor.shutdown();
    }(*supervisor, enabled, sshd, tally, approved, begin, end));
    attacking = false;
    stranger.join();

    std::cout << fmt::format("{} turns; {} sessions dropped, {} ssh and {} builder-loops killed; {} tunnels started; "
                             "{} forged and {} genuine requests; {} genuine approved\n",
                             tally.turns, tally.dropped, tally.ssh_killed, tally.loops_killed,
                             logs.named("connecting home builder tunnel").size(), forged.load(), genuine.load(),
                             approved("genuine-token"))
              << fmt::format("the other user took the auth port {} times and the builder port {} times, and was "
                             "reached {} and {} times there with {} and {} bytes\n",
                             squatter.bound(config.auth_port), squatter.bound(config.port),
                             squatter.connections(config.auth_port), squatter.connections(config.port),
                             squatter.bytes_received(config.auth_port), squatter.bytes_received(config.port));
    for (const auto& error : tally.errors) std::cout << "status: " << error << "\n";

    EXPECT_EQ(approved("forged"), 0u);
    EXPECT_GT(approved("genuine-token"), 0u) << testing::read_file(supervisor->paths().log("builder-loop"));
    EXPECT_EQ(squatter.connections(config.auth_port), 0u) << squatter.record();
    // The daemon held the auth port and the builder port from the first turn on, across
    // every restart.
    EXPECT_EQ(tally.auth_port_taken, 0u) << squatter.record();
    EXPECT_EQ(squatter.bytes_received(config.auth_port) + squatter.bytes_received(config.port), 0u) << squatter.record();
    EXPECT_GT(tally.dropped, 0);
    EXPECT_GT(tally.ssh_killed, 0);
    EXPECT_GT(tally.loops_killed, 0);
    // A tunnel at the start, and a new one after each ssh killed, however few turns a busy
    // machine left for the rest.
    EXPECT_GE(logs.named("connecting home builder tunnel").size(), 1u + static_cast<std::size_t>(tally.ssh_killed));
}

// Another user holds 300 connections to the auth port for 15 s and opens each again the
// moment it is closed, while the owner's builds come through the tunnel one after another:
// every build is answered, the other user never gets a byte, and every turn's status names
// what was turned away until the flood ends. The port is full within a second of the start
// and stays full while it lasts (hundreds of thousands of connections), so some thirty
// builds over 15 s weigh the same as over a minute.
TEST_F(SshTunnel, AnotherUserFillingTheAuthPortStopsNoBuild) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user is uid 65534, for root only";
    LogCapture logs;
    const std::uint16_t published = testing::free_port();
    ASSERT_NO_FATAL_FAILURE(run_as_the_daemon(published));
    constexpr std::size_t HELD = 300;
    constexpr double FLOOD_SECONDS = 15;
    const std::string build = "POST /build HTTP/1.0\r\nAuthorization: Bearer genuine-token\r\n\r\n";
    const std::function<bool()> answered = [&] {
        const auto answer = testing::exchange(published, build, 10s);
        return answer && answer->find("\r\n\r\napproved") != std::string::npos;
    };

    testing::ConnectionFlood flood;
    struct Tally {
        std::size_t builds = 0;
        std::size_t answered = 0;
        std::size_t turns = 0;
        std::size_t turns_naming_it = 0;
        std::set<std::string> errors;
        std::optional<std::string> after;  // the last error once the flood has ended
    } tally;
    std::atomic<bool> flooding{false};
    std::atomic<bool> builds_answered{false};
    std::thread owner([&] {
        while (!flooding) std::this_thread::sleep_for(20ms);
        while (flooding) {
            ++tally.builds;
            if (answered()) ++tally.answered;
            std::this_thread::sleep_for(500ms);
        }
        builds_answered = true;
    });
    const std::string named =
        fmt::format("connections to port {} not made by the builder-loop (the last from uid 65534)", config.auth_port);
    const std::function<std::string()> logs_of_ssh = [this] { return tunnel_log() + sshd.log(); };
    runtime::block_on([](BuilderSupervisor& supervisor, const BuilderInputs& enabled, std::uint16_t auth_port,
                         testing::ConnectionFlood& flood, Tally& tally, std::atomic<bool>& flooding,
                         const std::atomic<bool>& builds_answered, const std::function<bool()>& answered,
                         const std::string& named, const std::function<std::string()>& logs_of_ssh) -> Task<void> {
        const BuilderStatus first = co_await supervisor.reconcile(enabled);
        EXPECT_TRUE(first.builder_running && first.tunnel_running) << first.last_error.value_or("");
        // The tunnel carries builds before the flood begins.
        auto through = [&answered] { return testing::eventually(answered, 30s); };
        EXPECT_TRUE(co_await runtime::spawn_blocking(std::move(through))) << logs_of_ssh();
        flood.start(auth_port, HELD, FLOOD_SECONDS);
        flooding = true;
        while (!flood.finished()) {
            co_await runtime::sleep_for(1s);
            const BuilderStatus status = co_await supervisor.reconcile(enabled);
            ++tally.turns;
            if (status.last_error) tally.errors.insert(*status.last_error);
            if (status.last_error && status.last_error->find(named) != std::string::npos) ++tally.turns_naming_it;
            EXPECT_TRUE(status.builder_running && status.tunnel_running);
        }
        flooding = false;
        co_await until_answered(builds_answered);
        // Connections the flood left in the kernel's queue are still turned away after it;
        // once they are gone, a turn's status no longer names it.
        tally.after = co_await error_once_settled(supervisor, enabled);
        co_await supervisor.shutdown();
    }(*supervisor, enabled, config.auth_port, flood, tally, flooding, builds_answered, answered, named, logs_of_ssh));
    owner.join();

    std::cout << fmt::format("{} turns, {} naming the flood; the other user opened {} connections; {} of {} builds "
                             "answered\n",
                             tally.turns, tally.turns_naming_it, flood.opened(), tally.answered, tally.builds);
    for (const auto& error : tally.errors) std::cout << "status: " << error << "\n";
    // The attack was live: far more connections than it held at once were closed on it.
    EXPECT_GT(flood.opened(), 10 * HELD) << flood.record();
    EXPECT_EQ(flood.bytes_received(), 0u) << flood.record();
    // More than one build a second, all along.
    EXPECT_GT(tally.builds, static_cast<std::size_t>(FLOOD_SECONDS));
    EXPECT_EQ(tally.answered, tally.builds);
    EXPECT_EQ(approved("genuine-token"), tally.answered + 1);
    // Every turn of the flood named it (the first may have come before the flood did).
    EXPECT_GE(tally.turns_naming_it + 1, tally.turns);
    for (const auto& error : tally.errors) EXPECT_TRUE(error.starts_with("closed ") && error.ends_with(named)) << error;
    EXPECT_EQ(tally.after, std::nullopt);
    EXPECT_GE(logs.named("home builder auth connections not passed on").size(), tally.turns_naming_it);
}

// Three processes of another user loop on connect and close to the auth port, each from a
// random address of 127/8, so fast that a listener taking its connections one socket-table
// query at a time leaves the kernel's queue full and the builder-loop's own queries
// waiting seconds to get in. Meanwhile the owner's builds come through the tunnel: at least
// 19 of 20 are approved within the builder-loop's 3 s for its query, and every turn's status
// names the flood, though the makers of its connections have mostly gone by the time they
// are taken. The flood lasts 20 s rather than a minute: the queue is full within a fraction
// of a second of its start and stays full as long as it lasts, so 20 builds over 20 s weigh
// the same as over 60 s.
TEST_F(SshTunnel, AConnectFloodOfAnotherUserStopsNoBuildAndIsNamedWhileItLasts) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user is uid 65534, for root only";
    LogCapture logs;
    const std::uint16_t published = testing::free_port();
    ASSERT_NO_FATAL_FAILURE(run_as_the_daemon(published));
    constexpr std::size_t PROCESSES = 3;
    constexpr double FLOOD_SECONDS = 20;
    constexpr std::size_t BUILDS = 20;
    const std::string build = "POST /build HTTP/1.0\r\nAuthorization: Bearer genuine-token\r\n\r\n";

    testing::ConnectCloseFlood flood;
    struct Tally {
        Builds builds;
        std::size_t turns = 0;
        std::size_t turns_naming_it = 0;
        std::size_t refused = 0;  // connections the turns' statuses counted
        std::set<std::string> errors;
        std::optional<std::string> after;
    } tally;
    std::atomic<bool> flooding{false};
    std::atomic<bool> builds_answered{false};
    const std::function<bool()> approved_once = [&] {
        const auto answer = testing::exchange(published, build, 10s);
        return answer && answer->find("\r\n\r\napproved") != std::string::npos;
    };
    std::thread owner(
        [&] { tally.builds = spread_over_flood(flooding, BUILDS, FLOOD_SECONDS, approved_once, builds_answered); });
    const std::string named = fmt::format("connections to port {} not made by the builder-loop", config.auth_port);
    const std::function<std::string()> logs_of_ssh = [this] { return tunnel_log() + sshd.log(); };
    runtime::block_on([](BuilderSupervisor& supervisor, const BuilderInputs& enabled, std::uint16_t auth_port,
                         testing::ConnectCloseFlood& flood, Tally& tally, std::atomic<bool>& flooding,
                         const std::atomic<bool>& builds_answered, const std::function<bool()>& approved_once,
                         const std::string& named, const std::function<std::string()>& logs_of_ssh) -> Task<void> {
        const BuilderStatus first = co_await supervisor.reconcile(enabled);
        EXPECT_TRUE(first.builder_running && first.tunnel_running) << first.last_error.value_or("");
        auto through = [&approved_once] { return testing::eventually(approved_once, 30s); };
        EXPECT_TRUE(co_await runtime::spawn_blocking(std::move(through))) << logs_of_ssh();
        flood.start(auth_port, PROCESSES, FLOOD_SECONDS);
        flooding = true;
        while (!flood.finished()) {
            co_await runtime::sleep_for(1s);
            const BuilderStatus status = co_await supervisor.reconcile(enabled);
            ++tally.turns;
            EXPECT_TRUE(status.builder_running && status.tunnel_running);
            if (!status.last_error) continue;
            tally.errors.insert(*status.last_error);
            if (status.last_error->find(named) != std::string::npos) {
                ++tally.turns_naming_it;
                tally.refused += std::stoul(status.last_error->substr(status.last_error->find(' ') + 1));
            }
        }
        co_await until_answered(builds_answered);
        // What the flood left in the queue is counted too; then the status is clear again.
        tally.after = co_await error_once_settled(supervisor, enabled);
        co_await supervisor.shutdown();
    }(*supervisor, enabled, config.auth_port, flood, tally, flooding, builds_answered, approved_once, named,
      logs_of_ssh));
    owner.join();

    std::string took;
    for (const double s : tally.builds.seconds) took += fmt::format(" {:.2f}", s);
    std::cout << fmt::format("{} turns, {} naming the flood; the other user tried {} connects, {} were counted "
                             "closed; {} of {} builds approved, taking{} s\n",
                             tally.turns, tally.turns_naming_it, flood.made(), tally.refused, tally.builds.approved,
                             tally.builds.seconds.size(), took);
    for (const auto& error : tally.errors) std::cout << "status: " << error << "\n";
    // The attack was live: tens of thousands of connections were made and closed on it.
    EXPECT_GT(flood.made(), 20'000u);
    EXPECT_GT(tally.refused, 10'000u);
    ASSERT_EQ(tally.builds.seconds.size(), BUILDS);
    EXPECT_GE(tally.builds.approved, BUILDS - 1);
    // Every turn of the flood named it (the first may have come before the flood did).
    EXPECT_GE(tally.turns_naming_it + 1, tally.turns);
    for (const auto& error : tally.errors) EXPECT_TRUE(error.starts_with("closed ")) << error;
    EXPECT_EQ(tally.after, std::nullopt);
    EXPECT_GE(logs.named("home builder auth connections not passed on").size(), tally.turns_naming_it);
}

// The number in the part of a status that names `named` ("closed {n} connections to port
// ..."); 0 when no part does.
std::size_t counted_in(const std::string& error, std::string_view named) {
    const auto at = error.find(named);
    if (at == std::string::npos) return 0;
    const auto joined = error.rfind("; ", at);
    const auto part = joined == std::string::npos ? 0 : joined + 2;
    const auto number = error.find(' ', part) + 1;
    return std::stoul(error.substr(number, error.find(' ', number) - number));
}

// Another user floods a port the builder-loop's traffic depends on, while the owner's builds
// come through the tunnel, spread over the flood: three processes that connect and close as
// fast as they can, or two that hold 1,000 connections each and open each again the moment
// it is closed (2,000, more than the builder-loop's 1,024 descriptors). The port is the
// configured builder port, which any local user can connect to, or the builder-loop's own
// port, which the socket table shows to anyone, on whichever address reaches it: a
// builder-loop that listens on a wildcard rather than on 127.0.0.1 as it is told is reached
// through 127.0.0.2 and ::1 too. At least 19 of 20 builds are approved, every turn's status
// during the flood names it and the port (and where the builder-loop listens that other
// hosts can reach), every turn's log names the port, and what it counted shows that the
// flood happened. Each flood lasts 12 s: the port's queue is full within a second of its
// start and stays full as long as it lasts.
TEST_F(SshTunnel, AFloodOfAnotherUserOnTheBuilderPortsStopsNoBuildAndIsNamedWhileItLasts) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user is uid 65534, for root only";
    LogCapture logs;
    const std::uint16_t published = testing::free_port();
    ASSERT_NO_FATAL_FAILURE(run_as_the_daemon(published));
    constexpr double FLOOD_SECONDS = 12;
    constexpr std::size_t BUILDS = 20;
    constexpr std::size_t HELD = 1000;
    const std::string build = "POST /build HTTP/1.0\r\nAuthorization: Bearer genuine-token\r\n\r\n";
    const std::function<bool()> approved_once = [&] {
        const auto answer = testing::exchange(published, build, 10s);
        return answer && answer->find("\r\n\r\napproved") != std::string::npos;
    };
    const std::function<std::string()> peers_logs = [this] { return tunnel_log() + sshd.log(); };

    // A flood: started on a port, done when `finished`, and how many connections it made.
    struct Flood {
        std::function<void(std::uint16_t)> start;
        std::function<bool()> finished;
        std::function<std::size_t()> made;
    };
    struct Case {
        const char* name;
        bool loop_port;          // the builder-loop's own port rather than the builder port
        bool holding;            // two processes holding 1,000 each rather than three connecting and closing
        std::size_t least_made;  // connections that show that the flood happened (0: none get through)
        std::size_t least_counted;
        const char* address = "127.0.0.1";  // where the flood connects
        const char* bind = nullptr;         // where the builder-loop listens, when not where it is told
        const char* shown_bind = nullptr;   // that address as the status shows it
    };
    // On the builder-loop's port the wall resets every connect of the other user's before
    // it takes a place in the builder-loop's queue (the stand-in's is Python's five places
    // long), and counts it: the flood there makes no connection at all, and what the wall
    // counted shows that it went on.
    const Case cases[] = {
        {"connect and close on the builder port", false, false, 20'000, 10'000},
        {"2,000 held on the builder port", false, true, 4 * HELD, 2 * HELD},
        {"connect and close on the builder-loop's port", true, false, 20'000, 10'000},
        {"2,000 held on the builder-loop's port", true, true, 0, 200},
        {"2,000 held through 127.0.0.2 on a builder-loop listening on 0.0.0.0", true, true, 0, 200, "127.0.0.2",
         "0.0.0.0", "0.0.0.0"},
        {"2,000 held through ::1 on a builder-loop listening on ::", true, true, 0, 200, "::1", "::", "[::]"},
    };
    struct Tally {
        Builds builds;
        std::size_t turns = 0;
        std::size_t turns_naming_it = 0;
        std::size_t counted = 0;
        std::set<std::string> errors;
        std::optional<std::string> after;
        std::optional<std::string> exposed;  // what the status says of where the builder-loop listens
        std::uint16_t port = 0;              // the port flooded
    };
    for (const Case& c : cases) {
        testing::ConnectCloseFlood connect_close;
        testing::ConnectionFlood holding[2];
        const Flood flood =
            c.holding ? Flood{[&](std::uint16_t port) {
                                  for (auto& one : holding) one.start(port, HELD, FLOOD_SECONDS, "", c.address);
                              },
                              [&] { return holding[0].finished() && holding[1].finished(); },
                              [&] { return holding[0].opened() + holding[1].opened(); }}
                      : Flood{[&](std::uint16_t port) { connect_close.start(port, 3, FLOOD_SECONDS); },
                              [&] { return connect_close.finished(); }, [&] { return connect_close.made(); }};
        Tally tally;
        // Read by the builder-loop as it starts, at the case's first turn; in its cargo
        // target, as the last builder-loop left it (use_note.hpp).
        const fs::path stand_in = supervisor->paths().target / "stand-in.json";
        if (c.bind) {
            testing::write_file(stand_in, fmt::format(R"({{"bind": "{}"}})", c.bind));
        } else {
            fs::remove(stand_in);
        }
        ASSERT_TRUE(end_use(supervisor->paths(), TreeUse::builder_loop, config.cargo_slots));
        std::atomic<bool> flooding{false};
        std::atomic<bool> builds_answered{false};
        std::thread owner(
            [&] { tally.builds = spread_over_flood(flooding, BUILDS, FLOOD_SECONDS, approved_once, builds_answered); });
        std::string named;
        // One runtime per flood, as the daemon has one for its life: the builder is stopped
        // at its end and started again by the next one's first turn.
        runtime::block_on([](BuilderSupervisor& supervisor, const BuilderInputs& enabled, std::uint16_t builder_port,
                             const Case& c, const Flood& flood, Tally& tally, std::atomic<bool>& flooding,
                             const std::atomic<bool>& builds_answered, const std::function<bool()>& approved_once,
                             std::string& named,
                             const std::function<std::string()>& peers_logs) -> Task<void> {
            const BuilderStatus first = co_await supervisor.reconcile(enabled);
            EXPECT_TRUE(first.builder_running && first.tunnel_running) << first.last_error.value_or("");
            auto through = [&approved_once] { return testing::eventually(approved_once, 30s); };
            EXPECT_TRUE(co_await runtime::spawn_blocking(std::move(through))) << peers_logs();
            std::uint16_t port = builder_port;
            const std::uint16_t loop_port = (co_await supervisor.lock())->loop_port;
            if (c.loop_port) port = loop_port;
            named = c.loop_port ? fmt::format("connections to port {} not made by the daemon", port)
                                : fmt::format("connections to port {} not made by the builder-loop", port);
            tally.port = port;
            if (c.shown_bind) {
                tally.exposed =
                    fmt::format("the builder-loop listens on {}:{}, reachable from other hosts", c.shown_bind, loop_port);
            }
            flood.start(port);
            flooding = true;
            // A turn a second while the flood lasts.
            while (true) {
                co_await runtime::sleep_for(1s);
                if (flood.finished()) break;
                const BuilderStatus status = co_await supervisor.reconcile(enabled);
                ++tally.turns;
                EXPECT_TRUE(status.builder_running && status.tunnel_running) << c.name;
                if (!status.last_error) continue;
                tally.errors.insert(*status.last_error);
                if (const std::size_t n = counted_in(*status.last_error, named); n != 0) {
                    ++tally.turns_naming_it;
                    tally.counted += n;
                }
            }
            co_await until_answered(builds_answered);
            // What the flood left in the queue is counted too; then the status is clear again.
            tally.after = co_await error_once_settled(supervisor, enabled);
            co_await supervisor.shutdown();
        }(*supervisor, enabled, config.port, c, flood, tally, flooding, builds_answered, approved_once, named,
          peers_logs));
        owner.join();

        std::cout << fmt::format("{}: {} turns, {} naming the flood; the other user made {} connections, {} were "
                                 "counted; {} of {} builds approved\n",
                                 c.name, tally.turns, tally.turns_naming_it, flood.made(), tally.counted,
                                 tally.builds.approved, tally.builds.seconds.size());
        for (const auto& error : tally.errors) std::cout << "status: " << error << "\n";
        if (c.least_made != 0) {
            EXPECT_GT(flood.made(), c.least_made) << c.name;
        }
        EXPECT_GT(tally.counted, c.least_counted) << c.name;
        EXPECT_EQ(tally.builds.seconds.size(), BUILDS) << c.name;
        EXPECT_GE(tally.builds.approved, BUILDS - 1) << c.name;
        // Every turn of the flood named it (the first may have come before the flood did).
        EXPECT_GE(tally.turns_naming_it + 1, tally.turns) << c.name;
        for (const auto& error : tally.errors) {
            EXPECT_NE(error.find(named), std::string::npos) << c.name << ": " << error;
            if (tally.exposed) {
                EXPECT_NE(error.find(*tally.exposed), std::string::npos) << c.name << ": " << error;
            }
        }
        // Once the flood is over, only where the builder-loop listens is left to say.
        EXPECT_EQ(tally.after, tally.exposed) << c.name;
        EXPECT_EQ(holding[0].bytes_received() + holding[1].bytes_received(), 0u) << c.name;
        // Each turn that named the flood logged it under the port it came to.
        const auto logged = logs.named(c.loop_port ? "home builder-loop port connections not made by the daemon"
                                                   : "home builder port connections refused");
        const auto on_port = std::count_if(logged.begin(), logged.end(), [&](const nlohmann::json& event) {
            return event.value("port", 0) == tally.port;
        });
        EXPECT_GE(static_cast<std::size_t>(on_port), tally.turns_naming_it) << c.name;
        if (tally.exposed) {
            const auto exposed = logs.named("home builder-loop listens beyond loopback");
            EXPECT_TRUE(std::any_of(exposed.begin(), exposed.end(), [&](const nlohmann::json& event) {
                return event.value("error", "") == *tally.exposed;
            })) << c.name;
        }
    }
}

// ssh ends between two turns and the builder-loop is asked for a build meanwhile: its query
// finds no forward, the build is not run, and the next turn's status says why until a turn
// passes without it.
TEST_F(SshTunnel, ABuilderLoopQueryWithoutSshIsNamedInTheStatus) {
    LogCapture logs;
    const std::uint16_t published = testing::free_port();
    ASSERT_NO_FATAL_FAILURE(run_as_the_daemon(published));
    const std::string build = "POST /build HTTP/1.0\r\nAuthorization: Bearer genuine-token\r\n\r\n";
    const auto statuses = runtime::block_on([](BuilderSupervisor& supervisor, const BuilderInputs& enabled,
                                               std::uint16_t published,
                                               const std::string& build) -> Task<std::vector<BuilderStatus>> {
        std::vector<BuilderStatus> out;
        out.push_back(co_await supervisor.reconcile(enabled));
        auto through = [published, &build] {
            return testing::eventually(
                [&] {
                    const auto answer = testing::exchange(published, build, 10s);
                    return answer && answer->ends_with("approved");
                },
                30s);
        };
        EXPECT_TRUE(co_await runtime::spawn_blocking(std::move(through)));
        std::uint16_t port = 0;  // the builder-loop's own
        {
            auto inner = co_await supervisor.lock();
            if (!inner->tunnel) {
                ADD_FAILURE() << "no tunnel to end";
                co_return out;
            }
            port = inner->loop_port;
            EXPECT_EQ(inner->tunnel->child.kill(SIGKILL), std::error_code());
            (void)co_await inner->tunnel->child.wait();
        }
        // As a request that was under way when the tunnel went.
        auto unanswered = [port, &build] { return testing::exchange(port, build, 10s); };
        const auto answer = co_await runtime::spawn_blocking(std::move(unanswered));
        EXPECT_TRUE(answer && answer->ends_with("unanswered")) << answer.value_or("no connection");
        out.push_back(co_await supervisor.reconcile(enabled));
        out.push_back(co_await supervisor.reconcile(enabled));
        co_await supervisor.shutdown();
        co_return out;
    }(*supervisor, enabled, published, build));
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0].last_error, std::nullopt);
    EXPECT_EQ(statuses[1].last_error, "1 of the builder-loop's authorization queries not passed on: ssh's forward is "
                                      "not ready (Connection refused)");
    EXPECT_TRUE(statuses[1].tunnel_running) << "a new tunnel was started in the same turn";
    EXPECT_EQ(statuses[2].last_error, std::nullopt);
    const auto logged = logs.named("home builder auth connections not passed on");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0]["error"], statuses[1].last_error);
    EXPECT_EQ(approved("genuine-token"), 1u);
}

TEST_F(SshTunnel, AWrongHostKeyIsRefused) {
    tunnel.host_public_key = sshd.other_host_key();
    const std::uint16_t published = testing::free_port();
    auto child = start(published);
    ASSERT_TRUE(child) << child.error().display();
    const auto status = testing::run_task(child->wait());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->success());
    EXPECT_NE(tunnel_log().find("Host key verification failed"), std::string::npos) << tunnel_log();
    EXPECT_FALSE(testing::accepts(published));
}

TEST_F(SshTunnel, AnEndedTunnelLeavesSshsLastWordAsTheError) {
    paths = BuilderPaths(work / "w space%d");
    tunnel.host_public_key = sshd.other_host_key();
    testing::ManualClock clock;
    Inner inner;
    auto child = start(testing::free_port());
    ASSERT_TRUE(child) << child.error().display();
    inner.tunnel = TunnelProcess{std::move(*child), tunnel, clock.now(), 0, {}};
    ASSERT_TRUE(testing::eventually(
        [&] {
            reap_tunnel(inner, clock, paths.log("tunnel"));
            return !inner.tunnel.has_value();
        },
        20s))
        << tunnel_log();
    const std::string expected = "builder tunnel on slot 0 ended (exit status: 255): Host key verification failed.";
    EXPECT_EQ(inner.last_error, expected) << tunnel_log();
    EXPECT_EQ(inner.tunnel_error, expected);
}

TEST_F(SshTunnel, ATakenSlotPortEndsTheTunnelAndMovesToTheNextSlot) {
    LogCapture logs;
    testing::ManualClock clock;
    // Something else holds the port on the tunnel server.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(testing::free_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    Inner inner;
    inner.next_slot = 2;
    auto child = start(ntohs(address.sin_port));
    ASSERT_TRUE(child) << child.error().display();
    inner.tunnel = TunnelProcess{std::move(*child), tunnel, clock.now(), 2, {}};
    clock.advance(3s);
    ASSERT_TRUE(testing::eventually(
        [&] {
            reap_tunnel(inner, clock);
            return !inner.tunnel.has_value();
        },
        20s))
        << tunnel_log();
    EXPECT_EQ(inner.next_slot, 3);
    EXPECT_NE(tunnel_log().find("remote port forwarding failed"), std::string::npos) << tunnel_log();
    EXPECT_EQ(logs.named("builder tunnel could not hold its slot; trying the next").size(), 1u);
    ::close(holder);
}

}  // namespace
}  // namespace morvane::host_core::builder
