#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "host_core/builder/builder_loop.hpp"
#include "host_core/builder/link/queue.hpp"
#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/sha256.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/squatter.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;


TEST(BuilderLoopEnv, FixedEntriesInOrderThenTheConfiguredOnes) {
    const BuilderPaths paths("/w");
    // "user-7" comes back as the allowed principal, and "mac-mini" as the BUILDER_ID
    // "home-mac-mini".
    const BuilderInputs inputs{"user-7", "mac-mini", std::nullopt};
    const EnvList fixed{
        {"BUILDER_REPO_DIR", "/w/builder/repo"},
        {"CARGO_TARGET_DIR", "/w/builder/target"},
        // The port it was given, not the configured builder port (8844), which is the daemon's.
        {"BUILDER_PORT", "40123"},
        {"BUILDER_BIND_ADDR", "127.0.0.1"},
        {"BUILDER_EXECUTION_PROFILE", "build"},
        {"BUILDER_PUBLISH_ENABLED", "0"},
        {"BUILDER_CARGO_SLOTS", "1"},
        {"BUILDER_REATTACH_GRACE_SECS", "180"},
        {"BUILDER_ID", "home-mac-mini"},
        {"BUILDER_THROTTLE_FILE", "/w/hostd/throttle.json"},
        {"BUILDER_AUTH_FORWARD_URL", "http://127.0.0.1:18901/authz/edge"},
        {"BUILDER_REQUIRE_AUTH", "1"},
        {"BUILDER_AUTH_ALLOWED_PRINCIPALS", "user-7"},
        {"TEVRIL_DISABLED", "1"},
        {"CARGO_NET_GIT_FETCH_WITH_CLI", "true"},
        {"RUST_LOG", "info"},
    };
    EXPECT_EQ(builder_env(BuilderConfig{}, paths, inputs, 40123), fixed);

    struct Case {
        std::function<void(BuilderConfig&)> set;
        EnvList extra;
    };
    // Zero means different things here: `jobs = 0` adds no entry at all, while a disk limit of 0
    // is passed on as "0". Disk limits are set in GiB and handed over in bytes, so 20 becomes 20 *
    // 1073741824 = 21474836480.
    const Case cases[] = {
        {[](BuilderConfig& c) { c.jobs = 0; }, {}},
        {[](BuilderConfig& c) { c.jobs = 6; }, {{"CARGO_BUILD_JOBS", "6"}}},
        {[](BuilderConfig& c) { c.disk_min_free_gib = 20; }, {{"BUILDER_DISK_MIN_FREE_BYTES", "21474836480"}}},
        {[](BuilderConfig& c) { c.disk_min_free_gib = 0; }, {{"BUILDER_DISK_MIN_FREE_BYTES", "0"}}},
        {[](BuilderConfig& c) {
             c.jobs = 2;
             c.disk_min_free_gib = 1;
             c.disk_critical_free_gib = 0;
         },
         {{"CARGO_BUILD_JOBS", "2"},
          {"BUILDER_DISK_MIN_FREE_BYTES", "1073741824"},
          {"BUILDER_DISK_CRITICAL_FREE_BYTES", "0"}}},
    };
    for (const auto& c : cases) {
        // A new config for each case keeps one case's settings out of the next. The configured
        // entries are expected after the fixed ones, in the order jobs, minimum, critical.
        BuilderConfig config;
        c.set(config);
        EnvList expected = fixed;
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(builder_env(config, paths, inputs, 40123), expected);
    }
}

// A work directory with the stand-in installed as the built builder-loop.
class BuilderLoopChild : public ::testing::Test {
protected:
    // Runs once before each test and again from `start_fresh`, so it must work on whatever `paths`
    // holds at that moment. It also picks a new port each time.
    void SetUp() override {
        // Installed as preparation installs a build: its digest recorded beside the tree.
        ASSERT_TRUE(ensure_work_dirs(paths));
        ASSERT_TRUE(install_build(testing::builder_loop_stand_in(), paths.binary(), paths, BUILDER_LOOP_BUILD,
                                  "stage built builder-loop", "install builder-loop"));
        // Mode 0700 lets the owner run the program and leaves group and others no write access,
        // which a start would refuse.
        fs::permissions(paths.binary(), fs::perms::owner_all);
        config.port = testing::free_port();
    }

    void control(std::string_view json) { testing::write_file(paths.target / "stand-in.json", json); }

    std::string log() const { return testing::read_file(paths.log("builder-loop")); }

    Result<Child> start() { return spawn_builder_loop(config, paths, env, inputs, config.port); }

    // Starts the builder-loop from a fresh work directory with the stand-in installed, once
    // `arrange` has changed what it holds.
    Result<Child> start_fresh(const std::function<void()>& arrange) {
        // The order matters: `paths` must point at the new directory before `SetUp` installs into
        // it, and `arrange` must come after the install so that it changes a complete tree.
        // Callers' lambdas reach `paths` through the fixture, so they see the new directory too.
        fresh.emplace();
        paths = BuilderPaths(fresh->path());
        SetUp();
        arrange();
        return start();
    }

    // Starts the builder-loop and waits until it serves its queue.
    Child start_serving() {
        auto child = start();
        EXPECT_TRUE(child) << child.error().display();
        // A successful spawn only says the process exists. Waiting for "serving" in its log keeps
        // a test from probing the port or sending a signal too early.
        EXPECT_TRUE(testing::eventually([&] { return log().find("serving") != std::string::npos; })) << log();
        return std::move(*child);
    }

    // Members are initialised in the order they are declared: `paths` reads `work`, and `env`
    // reads `paths`, so neither may move above what it reads.
    LogCapture logs;
    TempDir work;
    BuilderPaths paths{work.path()};
    ChildEnv env{tool_path(), paths.git_config(), paths.work_dir};
    BuilderConfig config;
    BuilderInputs inputs{"user-7", "mac-mini", std::nullopt};
    std::optional<TempDir> fresh;
};

std::map<std::string, std::string> as_map(const EnvList& list) {
    std::map<std::string, std::string> map;
    for (const auto& [name, value] : list) map[name] = value;
    return map;
}

TEST_F(BuilderLoopChild, SeesOnlyTheBaseEnvironmentAndItsOwnInTheWorkDirectoryWithOneLog) {
    // These variables are set in the test's own process, which plays the daemon. The exact
    // comparison further down fails if one of them leaks into the child.
    ScopedEnv key("MORVANE_API_KEY", "secret-key");
    ScopedEnv extra("SOMETHING_ELSE", "x");
    ScopedEnv lang("LANG", std::nullopt);
    testing::write_file(paths.legacy_registry_config(), "{}");
    // The daemon's own PATH is not what the builder-loop gets.
    ScopedEnv path("PATH", "/daemon/only:" + env.path);

    Child child = start_serving();
    EXPECT_FALSE(fs::exists(paths.legacy_registry_config()));

    const std::string text = log();
    const auto report = nlohmann::json::parse(text.substr(0, text.find('\n')));
    EXPECT_EQ(report["cwd"], work.path().string());
    std::map<std::string, std::string> seen = report["env"];
    // The whole expected environment is the base entries plus the builder's own. Comparing
    // complete maps catches an extra variable as well as a missing one.
    EnvList expected = base_env(env);
    const EnvList own = builder_env(config, paths, inputs, config.port);
    expected.insert(expected.end(), own.begin(), own.end());
    EXPECT_EQ(seen, as_map(expected));
    EXPECT_EQ(seen.count("MORVANE_API_KEY"), 0u);
    EXPECT_EQ(seen.count("LANG"), 0u);
    EXPECT_EQ(seen["PATH"], env.path);
    // Standard error goes to the same log as standard output.
    EXPECT_NE(text.find("stand-in started"), std::string::npos);

    const auto started = logs.named("starting home builder-loop");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["builder_id"], "home-mac-mini");
    EXPECT_EQ(started[0]["target"], "morvane_host_core::builder");
}

TEST_F(BuilderLoopChild, QueueProbeReadsTheAnswerWhateverTheStatus) {
    Child child = start_serving();
    EXPECT_EQ(queue_url(config.port), fmt::format("http://127.0.0.1:{}/queue", config.port));
    // Only the body decides: a 500 with two integer zeros is still idle. A missing count, 0.0,
    // null, a nonzero count or a body that isn't JSON all read as busy.
    const std::pair<std::string_view, bool> cases[] = {
        {R"({})", true},  // the stand-in's default answer is idle
        {R"({"status": 500, "body": "{\"cargo_in_flight\":0,\"cargo_queued\":0}"})", true},
        {R"({"body": "{\"cargo_in_flight\":0}"})", false},
        {R"({"body": "{\"cargo_in_flight\":0,\"cargo_queued\":0.0}"})", false},
        {R"({"body": "{\"cargo_in_flight\":0,\"cargo_queued\":null}"})", false},
        {R"({"body": "{\"cargo_in_flight\":1,\"cargo_queued\":0}"})", false},
        {R"({"body": "busy"})", false},
    };
    for (const auto& [answer, idle] : cases) {
        control(answer);
        // The child's pid goes along with the port because the probe is sent only over a
        // connection that this very process accepted.
        EXPECT_EQ(testing::run_task(probe_queue_idle(config.port, *child.pid())), idle) << answer;
    }
}

TEST(BuilderQueueProbe, NoAnswerInTimeIsBusy) {
    // This process stands for the builder-loop: it accepts the probe's connection and never
    // answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one at `bind`; `getsockname` then reads it back
    // into `address` for the probe to use.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &size);
    // The read loop ends when the probe closes its side, which is what lets the later `join`
    // return. A probe that kept its connection open would hang the test there.
    std::thread acceptor([silent] {
        const int connection = ::accept4(silent, nullptr, nullptr, SOCK_CLOEXEC);
        char buffer[4096];
        // Reads the request, then holds the connection until the probe lets go of it.
        while (::read(connection, buffer, sizeof buffer) > 0) {
        }
        ::close(connection);
    });

    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(testing::run_task(probe_queue_idle(ntohs(address.sin_port), ::getpid(), 300ms)));
    // The probe is given 300 ms; the 3 s bound leaves room for a slow machine and still shows that
    // the limit ended the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
    acceptor.join();
    ::close(silent);
    // A port with no listener fails at once instead of timing out, and that too must count as
    // busy.
    EXPECT_FALSE(testing::run_task(probe_queue_idle(testing::free_port(), ::getpid(), 300ms)));
}

// The probe is sent only through a connection the builder-loop itself accepted: here this
// process listens on the port, but another user's process takes the connection first.
TEST(BuilderQueueProbe, AConnectionAnotherProcessAcceptedCarriesNoProbe) {
    LogCapture logs;
    const std::uint16_t port = testing::free_port();
    testing::ForeignAcceptor other;
    ASSERT_NO_FATAL_FAILURE(other.start(port));
    EXPECT_FALSE(testing::run_task(probe_queue_idle(port, ::getpid())));
    // The record is written by another process in its own time, so wait for its first connection
    // before reading it. "received 0" then shows that the connection was made but no byte of the
    // request was sent over it.
    ASSERT_TRUE(testing::eventually([&] { return other.saw(1); })) << other.record();
    EXPECT_EQ(other.record(), "connection\nreceived 0\n");
    const auto refused = logs.named("home builder queue probe not sent");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["error"],
              fmt::format("a connection to port {} was accepted by another process than the builder-loop", port));
}

// Checks the body rule without a socket. Key order and additional keys don't matter, but both
// counts must be there as JSON integers: the string "0" and 0.0 are refused, and so is an array of
// zeros.
TEST(BuilderQueueProbe, OnlyIntegerZerosAreIdle) {
    const std::pair<std::string_view, bool> cases[] = {
        {R"({"cargo_in_flight":0,"cargo_queued":0})", true},
        {R"({"cargo_queued":0,"cargo_in_flight":0,"other":[1]})", true},
        {R"({"cargo_in_flight":0})", false},
        {R"({"cargo_in_flight":0,"cargo_queued":0.0})", false},
        {R"({"cargo_in_flight":"0","cargo_queued":0})", false},
        {R"({"cargo_in_flight":0,"cargo_queued":2})", false},
        {R"([0,0])", false},
        {"", false},
    };
    for (const auto& [body, idle] : cases) EXPECT_EQ(queue_answer_idle(body), idle) << body;
}

TEST_F(BuilderLoopChild, StopSendsTermAndReturnsWhenTheChildEnds) {
    std::optional<Child> slot = start_serving();
    // Taken now because `stop` empties the slot, and the pid is needed afterwards to ask whether
    // the process is gone.
    const pid_t pid = *slot->pid();
    // A clock that never moves: the stop can only return because the child ended.
    const testing::ManualClock clock;
    testing::run_task_void(stop(slot, clock));
    EXPECT_FALSE(slot.has_value());
    EXPECT_NE(log().find("TERM received"), std::string::npos);
    // Signal 0 delivers nothing and only tests whether the pid exists. A child that has ended but
    // was not yet waited for would still be found, so a failure here also shows that it was
    // reaped.
    EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(BuilderLoopChild, StopKillsAChildThatIgnoresTermAfterThirtySeconds) {
    control(R"({"ignore_term": true})");
    std::optional<Child> slot = start_serving();
    const pid_t pid = *slot->pid();
    testing::ManualClock clock;
    std::atomic<bool> done{false};
    // `stop` doesn't return until the child ends or the clock reaches the deadline, so it runs on
    // its own thread while this one moves the clock.
    std::thread stopper([&] {
        testing::run_task_void(stop(slot, clock));
        done = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return log().find("TERM received") != std::string::npos; }));
    // The first look at the clock sets the stop's deadline; the advance must come after it.
    ASSERT_TRUE(testing::eventually([&] { return clock.reads() >= 1; }));
    clock.advance(29s);
    // A look that began after the advance has seen 29 s gone and let the child be.
    const auto before = clock.reads();
    // Two more reads are awaited because the second shows that the stop carried on after the
    // first. `before` is taken after the advance, so both reads count from 29 s on.
    ASSERT_TRUE(testing::eventually([&] { return clock.reads() >= before + 2; }));
    EXPECT_FALSE(done);
    EXPECT_EQ(::kill(pid, 0), 0);  // still running
    // 29 s + 1 s lands exactly on the thirty-second limit, so reaching the deadline is enough to
    // kill; it need not be passed.
    clock.advance(1s);
    EXPECT_TRUE(testing::eventually([&] { return done.load(); }));
    // The stopper thread works on `slot` until it ends, so `slot` may be looked at here only after
    // the join.
    stopper.join();
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_FALSE(slot.has_value());
}

TEST_F(BuilderLoopChild, AChildThatExitsIsReportedOnceAndLeavesTheSlot) {
    control(R"({"exit_code": 3})");
    auto started = start();
    ASSERT_TRUE(started);
    std::optional<Child> slot = std::move(*started);
    // `reap` doesn't wait for the child: while it still runs, the slot stays filled and the call
    // is simply repeated.
    ASSERT_TRUE(testing::eventually([&] {
        reap(slot, "builder-loop");
        return !slot.has_value();
    }));
    // One more call on the now empty slot must do nothing, which the single log entry below
    // confirms.
    reap(slot, "builder-loop");
    const auto exited = logs.named("builder-loop exited; restarting");
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0]["status"], "exit status: 3");
    EXPECT_EQ(exited[0]["level"], "WARN");
}

TEST_F(BuilderLoopChild, StartFailuresNameTheirStep) {
    struct Case {
        std::function<void()> arrange;
        std::string expected;
    };
    // Each arrangement breaks a different step: the program is missing, it has no execute bit
    // (which stops even root), or the legacy config path is a directory with a file in it and so
    // can't be removed as a single entry.
    const Case cases[] = {
        {[&] { fs::remove(paths.binary()); }, "start morvane-builder-loop (No such file or directory)"},
        {[&] { fs::permissions(paths.binary(), fs::perms::owner_read); }, "start morvane-builder-loop (Permission denied)"},
        {[&] { testing::write_file(paths.legacy_registry_config() / "inside", ""); },
         "remove legacy builder registry config (Directory not empty)"},
    };
    for (const auto& c : cases) {
        auto child = start_fresh(c.arrange);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error().display(), c.expected);
    }
}

// The builder-loop's cargo would link with the linker the user's cargo settings name; one
// group and others may write keeps it from starting, named with its setting and file.
TEST_F(BuilderLoopChild, ASettingNamingAProgramOthersMayWriteStopsItsStart) {
    TempDir home;
    // Keeps the home directory itself private, so that the linker's mode 0777 is what the refusal
    // names.
    fs::permissions(home.path(), static_cast<fs::perms>(0700));
    const fs::path cc = home / "bin" / "cc";
    testing::write_script(cc, "#!/bin/sh\nexec /usr/bin/cc \"$@\"\n");
    fs::permissions(cc, static_cast<fs::perms>(0777));
    testing::write_file(home / ".cargo" / "config.toml",
                        fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"{}\"\n", cc.string()));
    ScopedEnv home_variable("HOME", home.path().string());
    auto child = start_fresh([] {});
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().display().starts_with(
        fmt::format("the setting target.x86_64-unknown-linux-gnu.linker of {} names {}: {} is owned by uid {} with mode 0777",
                    (home / ".cargo" / "config.toml").string(), cc.string(), cc.string(), ::geteuid())))
        << child.error().display();
    // The refusal comes before the cargo config is written and before any program could write to
    // the log.
    EXPECT_FALSE(fs::exists(paths.cargo_home() / "config.toml"));
    EXPECT_EQ(log(), "");
}

TEST_F(BuilderLoopChild, OnlyABuilderLoopOfThisUserThatNoOneElseMayChangeIsStarted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t NOBODY = 65534;
    TempDir attack;
    // Each script that must not run appends to this file, so its absence at the end shows that
    // none of them ran in any case.
    const fs::path ran = attack / "planted-ran";
    const auto plant = [&](const fs::path& path) {
        testing::write_script(path, fmt::format("#!/bin/sh\nid >> {}\n", ran.string()));
        EXPECT_EQ(::chown(path.c_str(), NOBODY, NOBODY), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<std::string()> refusal;
    };
    // Yields a function, not a finished string, because `start_fresh` replaces `paths` for each
    // case. The message has to be built after the start, when `paths.binary()` names the directory
    // that was used.
    const auto untrusted = [&](std::string_view what) {
        return [this, what = std::string(what)] {
            return fmt::format("untrusted builder-loop {} ({})", paths.binary().string(), what);
        };
    };
    const Case cases[] = {
        {"another user's program in its place",
         [&] {
             fs::remove(paths.binary());
             plant(paths.binary());
         },
         untrusted("owned by uid 65534, not 0")},
        {"a hard link to another user's program",
         [&] {
             // A hard link is a second name for the same inode, so the other user's ownership
             // comes with it.
             plant(attack / "planted");
             fs::remove(paths.binary());
             fs::create_hard_link(attack / "planted", paths.binary());
         },
         untrusted("owned by uid 65534, not 0")},
        {"a link to a program of this user elsewhere",
         [&] {
             // The link's target belongs to this user and would pass on ownership; being a
             // symbolic link is enough for the refusal.
             testing::write_script(attack / "mine", fmt::format("#!/bin/sh\nid >> {}\n", ran.string()));
             fs::remove(paths.binary());
             fs::create_symlink(attack / "mine", paths.binary());
         },
         untrusted("a symbolic link")},
        {"a builder-loop the group may change",
         [&] { fs::permissions(paths.binary(), static_cast<fs::perms>(0775)); },
         untrusted("writable by group or others (mode 0775)")},
        {"the builder-loop rewritten in place",
         [&] {
             std::ofstream(paths.binary(), std::ios::trunc) << fmt::format("#!/bin/sh\nid >> {}\n", ran.string());
         },
         [&] {
             return fmt::format("untrusted builder-loop {} (not what this daemon built: SHA-256 {}, recorded {})",
                                paths.binary().string(), sha256_hex(testing::read_file(paths.binary())),
                                sha256_hex(testing::read_file(testing::builder_loop_stand_in())));
         }},
        {"a builder-loop this daemon has no record of",
         [&] { fs::remove(paths.record_dir() / "morvane-builder-loop.sha256"); },
         untrusted("no record that this daemon built it")},
        {"a FIFO", [&] {
             fs::remove(paths.binary());
             EXPECT_EQ(::mkfifo(paths.binary().c_str(), 0700), 0);
         },
         untrusted("not a regular file")},
        {"a bin directory others may write in",
         [&] { fs::permissions(paths.binary().parent_path(), fs::perms::all); },
         [&] {
             return fmt::format("unsafe builder directory {} (writable by group or others (mode 0777))",
                                paths.binary().parent_path().string());
         }},
        {"another user's hook in the checkout it builds from",
         [&] {
             fs::create_directories(paths.repo / ".git" / "hooks");
             plant(paths.repo / ".git" / "hooks" / "post-checkout");
         },
         [&] {
             return fmt::format("unsafe builder file {} (owned by uid 65534)",
                                (paths.repo / ".git" / "hooks" / "post-checkout").string());
         }},
    };
    for (const auto& c : cases) {
        auto child = start_fresh(c.arrange);
        ASSERT_FALSE(child) << c.what;
        EXPECT_EQ(child.error().display(), c.refusal()) << c.what;
        // `logs` gathers messages over the whole loop, so a count of zero here covers this case
        // and those before it: a refusal comes before the start is announced.
        EXPECT_EQ(logs.named("starting home builder-loop").size(), 0u) << c.what;
    }
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
}

TEST_F(BuilderLoopChild, WhatRunsIsTheFileThatWasCheckedWhateverIsPutAtItsNameMeanwhile) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir attack;
    const fs::path ran = attack / "planted-ran";
    const fs::path trusted_ran = attack / "trusted-ran";
    testing::write_script(attack / "trusted", fmt::format("#!/bin/sh\necho ran >> {}\n", trusted_ran.string()));
    ASSERT_TRUE(install_build(attack / "trusted", paths.binary(), paths, BUILDER_LOOP_BUILD, "copy", "install"));
    const fs::path other = paths.binary().parent_path() / "other";
    testing::write_script(other, fmt::format("#!/bin/sh\nid >> {}\n", ran.string()));
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);

    // Whoever could rename in the directory keeps exchanging the two names.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, paths.binary().c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    int started = 0;
    int refused = 0;
    for (int i = 0; i < 150; ++i) {
        auto child = start();
        if (!child) {
            EXPECT_TRUE(child.error().display().starts_with("untrusted builder-loop ")) << child.error().display();
            ++refused;
            continue;
        }
        ++started;
        for (;;) {
            // Leaves the loop on an error from `try_wait` or once there is an exit status. Waiting
            // for each child to end means its line is written before the runs are counted.
            auto ended = child->try_wait();
            if (!ended || *ended) break;
            std::this_thread::sleep_for(2ms);
        }
    }
    stop = true;
    swapper.join();
    EXPECT_FALSE(fs::exists(ran)) << testing::read_file(ran);
    // Without at least one start the other checks would hold with nothing having run. Refusals are
    // only counted, since their number depends on how the swaps fall.
    EXPECT_GT(started, 0);
    std::istringstream runs(testing::read_file(trusted_ran));
    int lines = 0;
    for (std::string line; std::getline(runs, line);) ++lines;
    // Each successful start must have run the checked script exactly once: 90 starts, say, need 90
    // lines. Fewer would mean that something else was run in its place.
    EXPECT_EQ(lines, started) << refused << " refused";
}

TEST(BuilderLoopAge, AgeOfTheRevisionFile) {
    TempDir dir;
    const fs::path file = dir / "revision";
    // A missing file has no age, which is kept apart from an age of zero.
    EXPECT_EQ(binary_age(file), std::nullopt);
    testing::write_file(file, "abc\n");
    const auto now = std::chrono::system_clock::now();
    // `to_time_t` gives whole seconds, so the file's time can differ from `t` by up to a second.
    // That is why the two-hour check allows one second either way.
    const auto set_mtime = [&](std::chrono::system_clock::time_point t) {
        const timeval times[2] = {{std::chrono::system_clock::to_time_t(t), 0},
                                  {std::chrono::system_clock::to_time_t(t), 0}};
        ::utimes(file.c_str(), times);
    };
    // A modification time in the future gives an age of zero, not a negative one.
    set_mtime(now + 1h);
    EXPECT_EQ(binary_age(file, now), std::chrono::system_clock::duration::zero());
    set_mtime(now - 2h);
    const auto age = binary_age(file, now);
    ASSERT_TRUE(age);
    EXPECT_GE(*age, 2h - 1s);
    EXPECT_LE(*age, 2h + 1s);
}

}  // namespace
}  // namespace morvane::host_core::builder
