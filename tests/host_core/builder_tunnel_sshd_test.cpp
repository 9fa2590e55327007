// The tunnel against a real OpenSSH server on the loopback interface.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "host_core/builder/state.hpp"
#include "host_core/builder/tunnel.hpp"
#include "host_core/builder/tunnel_watch.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/loopback_sshd.hpp"
#include "host_core/support/squatter.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// Joins a real ssh client, a loopback sshd and two echo servers. A connection to the published
// port comes out at config.port, where builder_server answers; one to config.auth_port travels the
// other way and comes out at auth_server. The servers prefix their replies differently, so an
// answer tells which end was reached.
class SshTunnel : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion inside a helper only returns from that helper; the wrapper makes SetUp
        // stop as well.
        ASSERT_NO_FATAL_FAILURE(sshd.start());
        config.port = builder_server.port();
        config.auth_port = testing::free_port();
        tunnel = sshd.tunnel(fmt::format("127.0.0.1:{}", auth_server.port()));
    }

    std::string tunnel_log() const { return testing::read_file(paths.log("tunnel")); }

    // The tests publish on ports of their own rather than the four slot ports, so that
    // runs side by side on one machine do not meet.
    Result<Child> start(std::uint16_t server_port) { return start_tunnel_ssh(config, paths, env, tunnel, server_port); }

    // Starts a tunnel, checks that it carries bytes both ways, and stops it.
    void expect_forwarding() {
        const std::uint16_t published = testing::free_port();
        auto child = start(published);
        ASSERT_TRUE(child) << child.error().display();
        // Held in an optional because stop_tunnel empties it once the process is dealt with, which
        // is checked below.
        std::optional<TunnelProcess> running{TunnelProcess{std::move(*child), tunnel, steady_clock()->now(), 0, {}}};

        // The tunnel server's slot port leads to the builder-loop's port ...
        std::optional<std::string> answer;
        // start() returns before ssh has logged in, so a missing or empty answer is retried for up
        // to 20 s.
        ASSERT_TRUE(testing::eventually(
            [&] {
                answer = testing::exchange(published, "GET /queue", 2s);
                return answer && !answer->empty();
            },
            20s))
            << tunnel_log() << sshd.log();
        EXPECT_EQ(*answer, "builder-loop got GET /queue");
        // ... and the local forward leads to the authorization target.
        EXPECT_EQ(testing::exchange(config.auth_port, "check"), "authz got check");

        // The outer result says whether the check itself worked, the inner optional holds an exit
        // status only if ssh has ended.
        auto status = running->child.try_wait();
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->has_value());  // still connected
        testing::run_task_void(stop_tunnel(running));
        EXPECT_FALSE(running.has_value());
        // sshd closes the published port only when it notices that the connection is gone, which
        // can be after ssh has ended here.
        EXPECT_TRUE(testing::eventually([&] { return !testing::accepts(published); }));
    }

    testing::LoopbackSshd sshd;
    testing::EchoServer builder_server{[](const std::string& request) { return "builder-loop got " + request; }};
    testing::EchoServer auth_server{[](const std::string& request) { return "authz got " + request; }};
    // paths is built from work and env from paths, so this order has to stay. A test that assigns
    // paths later leaves env as it was built here.
    TempDir work;
    BuilderPaths paths{work / "work"};
    ChildEnv env{tool_path(), paths.git_config()};
    BuilderConfig config;
    HomeBuilderTunnel tunnel;
};

TEST_F(SshTunnel, TheTunnelForwardsBytesBothWays) { expect_forwarding(); }

// Once the builder-loop is dead its port is free for anyone, and a tunnel still standing would
// carry build requests and their tokens to whoever binds it. The test therefore runs no supervisor
// turn and relies on end_tunnel_with alone to end ssh.
TEST_F(SshTunnel, AKilledBuilderLoopTakesItsTunnelAlongBeforeAnotherUserCanTakeItsPort) {
    // The stand-in builder-loop serves the builder port; another user waits to bind it
    // the moment it is free.
    config.port = testing::free_port();
    TempDir loop_dir;
    Command loop;
    loop.program = testing::builder_loop_stand_in();
    loop.env = EnvList{{"PATH", "/usr/bin:/bin"}, {"BUILDER_PORT", std::to_string(config.port)}};
    loop.cwd = loop_dir.path();
    auto builder = Child::spawn(loop);
    ASSERT_TRUE(builder);
    ASSERT_TRUE(testing::eventually([&] { return testing::accepts(config.port); }));
    const std::uint16_t published = testing::free_port();
    auto ssh = start(published);
    ASSERT_TRUE(ssh) << ssh.error().display();
    ASSERT_TRUE(testing::eventually(
        [&] {
            const auto answer = testing::exchange(published, "GET /queue HTTP/1.0\r\n\r\n", 2s);
            return answer && answer->find("cargo_in_flight") != std::string::npos;
        },
        20s))
        << tunnel_log() << sshd.log();
    // The squatter has to be waiting before the kill; started later, it would miss the moment the
    // port comes free.
    testing::Squatter squatter;
    ASSERT_NO_FATAL_FAILURE(squatter.lie_in_wait(config.port));

    // The builder-loop dies as in a crash, on the daemon's runtime, with no turn to follow.
    const auto took = runtime::block_on([](Child& builder, Child& ssh) -> Task<std::optional<std::chrono::microseconds>> {
        auto watch = end_tunnel_with(builder, ssh);
        // ASSERT macros contain a plain return, which a coroutine does not allow, so failure
        // travels out as nullopt.
        if (!watch || !*watch) co_return std::nullopt;
        const auto killed = std::chrono::steady_clock::now();
        (void)builder.kill(SIGKILL);
        const pid_t pid = *ssh.pid();
        // Polling with sleeps goes to a blocking thread, so that it does not hold up the runtime
        // on which the watch has to act.
        co_return co_await runtime::spawn_blocking([pid, killed]() -> std::optional<std::chrono::microseconds> {
            const auto deadline = killed + 5s;
            while (!testing::has_ended(pid)) {
                if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
                std::this_thread::sleep_for(1ms);
            }
            return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - killed);
        });
    }(*builder, *ssh));
    ASSERT_TRUE(took.has_value()) << "ssh outlived the builder-loop";
    std::cout << "ssh ended " << took->count() << " us after the builder-loop was killed\n";

    // The other user has the port now, and the tunnel server's port leads nowhere.
    ASSERT_TRUE(testing::eventually([&] { return squatter.listening(); })) << squatter.received();
    for (int i = 0; i < 5; ++i) {
        const auto answer = testing::exchange(published, "POST /build HTTP/1.0\r\nAuthorization: Bearer t\r\n\r\n", 1s);
        // The message is evaluated only on failure, and then answer holds a value, so the
        // dereference is valid.
        EXPECT_TRUE(!answer || answer->empty()) << *answer;
    }
    EXPECT_EQ(squatter.connections(), 0u) << squatter.received();
}

TEST_F(SshTunnel, WorkDirectoriesThatSshWouldSplitOrExpandStillConnect) {
    // A blank would split the known-hosts option, "%d" and "%h" would become ssh's home
    // directory and host name, and quotes or backslashes would be read as quoting.
    for (const char* name : {"w space", "w%d", "w%%h \"q\" b\\s"}) {
        SCOPED_TRACE(name);
        // expect_forwarding stops its tunnel before returning, so config.auth_port is free again
        // for the next name.
        paths = BuilderPaths(work / name);
        ASSERT_NO_FATAL_FAILURE(expect_forwarding());
    }
}

TEST_F(SshTunnel, AWrongHostKeyIsRefused) {
    tunnel.host_public_key = sshd.other_host_key();
    const std::uint16_t published = testing::free_port();
    // Starting succeeds even with the wrong key: the child is only launched here, and the refusal
    // shows up as its exit status and in its log.
    auto child = start(published);
    ASSERT_TRUE(child) << child.error().display();
    const auto status = testing::run_task(child->wait());
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->success());
    EXPECT_NE(tunnel_log().find("Host key verification failed"), std::string::npos) << tunnel_log();
    EXPECT_FALSE(testing::accepts(published));
}

// The directory name has a blank and "%d", so the log must be found under the literal name too.
// reap_tunnel joins the slot, the exit status and the log's last message into one error; 255 is
// what ssh returns for its own failures.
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

    // next_slot and the slot in TunnelProcess below are both 2, as if the supervisor had just
    // started this tunnel; giving the slot up then leads to 3.
    Inner inner;
    inner.next_slot = 2;
    auto child = start(ntohs(address.sin_port));
    ASSERT_TRUE(child) << child.error().display();
    inner.tunnel = TunnelProcess{std::move(*child), tunnel, clock.now(), 2, {}};
    clock.advance(3s);
    // By default ssh stays connected when a remote forward is refused. Here it has to exit, or
    // reap_tunnel would find nothing to reap and the slot would never change.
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
