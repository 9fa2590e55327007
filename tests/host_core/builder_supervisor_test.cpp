#include <gtest/gtest.h>

#include <csignal>
#include <fmt/format.h>
#include <unistd.h>

#include "host_core/builder/supervisor.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::sample_tunnel;
using testing::TempDir;


// A supervisor whose ssh and caffeinate are stand-ins that record how they were started
// and then wait; the builder-loop is the stand-in serving /queue.
class Supervisor : public ::testing::Test {
protected:
    void SetUp() override {
        // exec puts sleep in the shell's place, so the pid the supervisor holds is the sleeping
        // process itself and a kill leaves no stray sleep behind.
        testing::write_script(tools / "ssh", fmt::format("#!/bin/sh\necho \"$*\" >> {}\nexec sleep 300\n",
                                                         (tools / "ssh.calls").string()));
        testing::write_script(tools / "caffeinate", fmt::format("#!/bin/sh\necho \"$*\" >> {}\nexec sleep 300\n",
                                                                (tools / "caffeinate.calls").string()));
        config.port = testing::free_port();
        supervisor.emplace(config, work.path(), clock);
    }

    // Call it once per test: copy_file throws if the binary is already there. The revision is
    // written with a newline, and the status reports it without.
    void install_builder_loop() {
        const BuilderPaths& paths = supervisor->paths();
        fs::create_directories(paths.binary().parent_path());
        fs::copy_file(testing::builder_loop_stand_in(), paths.binary());
        fs::permissions(paths.binary(), fs::perms::owner_all);
        testing::write_file(paths.revision_file(), "0123abcd\n");
    }

    // One entry per start of the tool, because "$*" joins the arguments into a single echoed line.
    std::vector<std::string> calls(std::string_view tool) const {
        std::vector<std::string> lines;
        std::istringstream in(testing::read_file(tools / fmt::format("{}.calls", tool)));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    BuilderStatus turn(const BuilderInputs& inputs) { return testing::run_task(supervisor->reconcile(inputs)); }

    // Process ids of the children the supervisor holds: builder-loop, ssh, wake lock.
    std::array<pid_t, 3> pids() {
        // The supervisor comes in as a parameter because a coroutine's captures live in the lambda
        // object, not in its frame. A child that is not held reads as 0.
        return testing::run_task([](BuilderSupervisor& s) -> Task<std::array<pid_t, 3>> {
            auto inner = co_await s.lock();
            co_return std::array<pid_t, 3>{inner->builder ? inner->builder->pid().value_or(0) : 0,
                                           inner->tunnel ? inner->tunnel->child.pid().value_or(0) : 0,
                                           inner->wake_lock ? inner->wake_lock->pid().value_or(0) : 0};
        }(*supervisor));
    }

    std::string builder_log() const { return testing::read_file(supervisor->paths().log("builder-loop")); }

    // Declaration order matters: path reads tools, and destruction runs in reverse, so the
    // supervisor goes before the directories, PATH and the log capture.
    LogCapture logs;
    TempDir tools;
    ScopedEnv path{"PATH", tools.path().string() + ":/usr/bin:/bin"};
    TempDir work;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    BuilderConfig config;
    std::optional<BuilderSupervisor> supervisor;
    const BuilderInputs enabled{"user-7", "mac-mini", sample_tunnel()};
};

// Without an owner a turn only reports, and even an existing throttle file keeps its contents.
TEST_F(Supervisor, FirstTurnBeforeAnyHeartbeatTouchesNothing) {
    testing::write_file(supervisor->paths().throttle_file(), "left as it is");
    const auto inner = testing::run_task([](BuilderSupervisor& s) -> Task<bool> {
        auto i = co_await s.lock();
        co_return !i->builder && !i->tunnel && !i->wake_lock && !i->last_error && !i->failed_at &&
            !i->drain_started && !i->held_slot && i->next_slot == 0 && !i->throttle_active;
    }(*supervisor));
    EXPECT_TRUE(inner);

    // The whole struct is compared, so fields not set here must come back at their defaults. The
    // id is the bare prefix "home-" because the host name is empty; "mac-mini" gives
    // "home-mac-mini" below.
    BuilderStatus expected;
    expected.builder_id = "home-";
    expected.platform = build_platform();
    expected.phase = "waiting_for_heartbeat";
    expected.work_dir = work.path().string();
    EXPECT_EQ(turn(BuilderInputs{}), expected);
    EXPECT_EQ(testing::read_file(supervisor->paths().throttle_file()), "left as it is");
    EXPECT_TRUE(calls("caffeinate").empty());
    EXPECT_EQ(pids(), (std::array<pid_t, 3>{0, 0, 0}));
}

// One supervisor's life in a single test: each step starts from the children the step before left,
// so the order cannot be changed.
TEST_F(Supervisor, ReportsTheChildrenAsTheyAreOnEveryTurn) {
    install_builder_loop();

    // Enabled: wake lock, builder-loop, then the tunnel on slot 0.
    BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_EQ(status.slot, 0);
    EXPECT_EQ(status.name, "home-0");
    EXPECT_EQ(status.builder_id, "home-mac-mini");
    EXPECT_TRUE(status.builder_running);
    EXPECT_TRUE(status.tunnel_running);
    EXPECT_EQ(status.binary_revision, "0123abcd");
    EXPECT_EQ(status.last_error, std::nullopt);
    ASSERT_TRUE(testing::eventually([&] { return calls("ssh").size() == 1; }));
    // Slot 0 is port 18840 on the tunnel server. The blank at the end of the pattern keeps port
    // 1234 from matching 12345.
    EXPECT_NE(calls("ssh")[0].find(fmt::format("-R 0.0.0.0:18840:127.0.0.1:{} ", config.port)), std::string::npos);
    EXPECT_TRUE(calls("ssh")[0].ends_with(" -- builder@tunnel.example.net"));
    ASSERT_EQ(logs.named("connecting home builder tunnel").size(), 1u);
    EXPECT_EQ(logs.named("connecting home builder tunnel")[0]["slot"], 0);
    ASSERT_TRUE(testing::eventually([&] { return calls("caffeinate").size() == 1; }));
    // With -w the wake lock ends when this process does, even if nobody stops it.
    EXPECT_EQ(calls("caffeinate")[0], fmt::format("-i -w {}", ::getpid()));
    ASSERT_TRUE(testing::eventually([&] { return builder_log().find("serving") != std::string::npos; }));
    EXPECT_TRUE(testing::run_task(supervisor->quiescent()));

    // A tunnel counts as running from 20 s on: at 19 s it is still connecting, one second later it
    // is running.
    clock->advance(19s);
    EXPECT_EQ(turn(enabled).phase, "connecting");
    clock->advance(1s);
    EXPECT_EQ(turn(enabled).phase, "running");
    const auto [loop, ssh, wake] = pids();

    // Only the repository token changes: the tunnel starts again in the same turn.
    BuilderInputs with_token = enabled;
    with_token.tunnel->repo_token = "token-2";
    status = turn(with_token);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_TRUE(testing::eventually([&] { return calls("ssh").size() == 2; }));
    // Signal 0 only asks whether the pid exists. A child that has ended but was not waited for
    // still exists, so this also shows that the old ssh was reaped.
    EXPECT_NE(::kill(ssh, 0), 0);
    EXPECT_EQ(pids()[0], loop);
    EXPECT_EQ(pids()[2], wake);

    // ssh ends after holding its slot: the next turn reconnects on the same slot.
    clock->advance(25s);
    ::kill(pids()[1], SIGKILL);
    // The kill may not be visible to the very next turn, so turns repeat until the exit is logged.
    // That same turn has already started the new ssh, as the status shows.
    ASSERT_TRUE(testing::eventually([&] {
        status = turn(with_token);
        return !logs.named("builder tunnel exited; reconnecting").empty();
    }));
    EXPECT_EQ(status.slot, 0);
    EXPECT_TRUE(status.tunnel_running);
    EXPECT_EQ(status.phase, "connecting");
    EXPECT_TRUE(testing::eventually([&] { return calls("ssh").size() == 3; }));

    // The builder-loop ends by itself: it is reported once and started again.
    const pid_t old_loop = pids()[0];
    ::kill(old_loop, SIGKILL);
    ASSERT_TRUE(testing::eventually([&] {
        turn(with_token);
        return !logs.named("builder-loop exited; restarting").empty();
    }));
    EXPECT_EQ(logs.named("builder-loop exited; restarting").size(), 1u);
    EXPECT_NE(pids()[0], old_loop);
    EXPECT_NE(pids()[0], 0);
    // The first and last "serving" differ only if there are two, so the log must also have
    // survived the restart.
    ASSERT_TRUE(testing::eventually([&] {
        const std::string log = builder_log();
        return log.find("serving") != log.rfind("serving");  // the second one serves too
    }));

    // No owner recorded: nothing is touched.
    const auto before = pids();
    EXPECT_EQ(turn(BuilderInputs{"", "mac-mini", sample_tunnel()}).phase, "waiting_for_heartbeat");
    EXPECT_EQ(pids(), before);

    // The control plane withdraws the tunnel: everything stops.
    status = turn(BuilderInputs{"user-7", "mac-mini", std::nullopt});
    EXPECT_EQ(status.phase, "not_enabled");
    EXPECT_FALSE(status.builder_running);
    EXPECT_FALSE(status.tunnel_running);
    EXPECT_EQ(status.slot, std::nullopt);
    EXPECT_EQ(pids(), (std::array<pid_t, 3>{0, 0, 0}));
    // Pid 0 would mean the caller's own process group and kill would succeed, so this also demands
    // that all three children had been held.
    for (const pid_t pid : before) EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_NE(builder_log().find("TERM received"), std::string::npos);
}

TEST_F(Supervisor, WithoutABuiltBuilderLoopNothingElseStarts) {
    const BuilderStatus status = turn(enabled);
    EXPECT_EQ(status.phase, "error");
    EXPECT_FALSE(status.builder_running);
    EXPECT_FALSE(status.tunnel_running);
    EXPECT_EQ(status.binary_revision, std::nullopt);
    EXPECT_TRUE(calls("ssh").empty());
}

// ssh could read a user that begins with a dash as an option, and ProxyCommand runs a command. The
// turn refuses the value before starting ssh, while the builder-loop keeps running.
TEST_F(Supervisor, AForgedTunnelNeverReachesSsh) {
    install_builder_loop();
    BuilderInputs forged = enabled;
    forged.tunnel->user = "-oProxyCommand=touch /tmp/x";
    const BuilderStatus status = turn(forged);
    EXPECT_EQ(status.phase, "error");
    EXPECT_TRUE(status.builder_running);
    EXPECT_FALSE(status.tunnel_running);
    EXPECT_EQ(status.last_error, R"(invalid builder tunnel user "-oProxyCommand=touch /tmp/x")");
    EXPECT_TRUE(calls("ssh").empty());
}

TEST_F(Supervisor, ShutdownStopsTunnelBuilderLoopAndWakeLock) {
    install_builder_loop();
    // One build in flight with none queued is enough to make quiescent() false.
    testing::write_file(work / "stand-in.json", R"({"body": "{\"cargo_in_flight\":1,\"cargo_queued\":0}"})");
    ASSERT_TRUE(turn(enabled).tunnel_running);
    ASSERT_TRUE(testing::eventually([&] { return builder_log().find("serving") != std::string::npos; }));
    EXPECT_FALSE(testing::run_task(supervisor->quiescent()));  // a build is in flight
    const auto running = pids();
    testing::run_task_void(supervisor->shutdown());
    EXPECT_EQ(pids(), (std::array<pid_t, 3>{0, 0, 0}));
    for (const pid_t pid : running) EXPECT_NE(::kill(pid, 0), 0);
    // The file still reports a build in flight, but with the builder-loop gone there is no work
    // left to wait for.
    EXPECT_TRUE(testing::run_task(supervisor->quiescent()));
    EXPECT_EQ(supervisor->staged_hostd(), work / "hostd" / "bin" / "morvane-hostd");
}

}  // namespace
}  // namespace morvane::host_core::builder
