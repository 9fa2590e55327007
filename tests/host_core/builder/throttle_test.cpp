/*
 * Checks how the builder lowers its limits while the owner is using the host, and how it holds the
 * host awake. The first tests call the pure parts directly: the limits turned into JSON, the file
 * write, and the parsing of ioreg's output. The HostTools tests then run whole turns, with shell
 * scripts first on PATH in place of ioreg and caffeinate. Each turn asks for the idle time, writes
 * or removes the throttle file and updates the fixture's `active` flag, which carries over to the
 * next turn. A log line is expected when that flag changes, not on every turn.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_core/builder/platform.hpp"
#include "host_core/builder/throttle.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

TEST(BuilderThrottleFile, ActiveLimitsNeverExceedTheNormalOnes) {
    struct Case {
        std::uint32_t cargo_slots, active_cargo_slots, active_jobs;
        std::optional<std::uint32_t> jobs;
        std::string expected;
    };
    // The slots come out as the smaller of the two settings but at least 1, so 4 and 2 give 2,
    // while 4 and 0 give 1. For jobs a zero or unset value means no limit of its own: 4 with 0
    // stays 4, and 4 with 8 is held to 4. With active_jobs at 0 the key is left out, even though
    // jobs is 8.
    const Case cases[] = {
        {1, 1, 4, std::nullopt, R"({"cargo_slots":1,"jobs":4})"},  // the defaults
        {4, 2, 4, std::nullopt, R"({"cargo_slots":2,"jobs":4})"},
        {1, 3, 4, std::nullopt, R"({"cargo_slots":1,"jobs":4})"},
        {4, 0, 4, std::nullopt, R"({"cargo_slots":1,"jobs":4})"},
        {0, 3, 4, std::nullopt, R"({"cargo_slots":1,"jobs":4})"},
        {1, 1, 4, 2, R"({"cargo_slots":1,"jobs":2})"},
        {1, 1, 4, 0, R"({"cargo_slots":1,"jobs":4})"},
        {1, 1, 4, 8, R"({"cargo_slots":1,"jobs":4})"},
        {1, 1, 0, 8, R"({"cargo_slots":1})"},
    };
    for (const auto& c : cases) {
        BuilderConfig config;
        config.cargo_slots = c.cargo_slots;
        config.active_cargo_slots = c.active_cargo_slots;
        config.active_jobs = c.active_jobs;
        config.jobs = c.jobs;
        EXPECT_EQ(throttle_json(config), c.expected);
    }
}

TEST(BuilderThrottleFile, IsNeverWrittenThroughALinkPlantedBesideItOrInItsPlace) {
    const BuilderConfig config;
    // A link at the temporary name would catch a write that opens it and follows it; a link at the
    // final name would catch a write made in place. Both must end with the victim untouched and a
    // real file at the final name.
    for (const char* planted : {"throttle.json.tmp", "throttle.json"}) {
        TempDir dir;
        testing::write_file(dir / "victim", "keep me");
        fs::create_symlink(dir / "victim", dir / planted);
        ASSERT_TRUE(write_throttle(dir / "throttle.json", config)) << planted;
        EXPECT_EQ(testing::read_file(dir / "victim"), "keep me") << planted;
        // symlink_status looks at the entry itself. Plain status would follow a surviving link to
        // the victim and call that a regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "throttle.json"))) << planted;
        EXPECT_EQ(testing::read_file(dir / "throttle.json"), R"({"cargo_slots":1,"jobs":4})") << planted;
    }
}

TEST(BuilderOwnerIdle, ReadsTheFirstReadableIdleTimeOfIoreg) {
    // The value is in nanoseconds and is rounded down to whole seconds, so 1500000000 gives 1 and
    // 999999999 gives 0. A line whose number is negative or one past the 64-bit maximum is skipped
    // and the next one is tried. Trailing text, an absent number or no spaces around the equals
    // sign make a line unreadable, and with no readable line the result is empty.
    const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
        {"  |   \"HIDIdleTime\" = 1500000000\n", 1},
        {"\"HIDIdleTime\" = 999999999", 0},
        {"\"HIDIdleTime\" = +5000000000\r\n", 5},
        {"\"HIDIdleTime\" = 18446744073709551616\n  \"HIDIdleTime\" = 7000000000\n", 7},
        {"\"HIDIdleTime\" = -1\n\"HIDIdleTime\" = 2000000000\n", 2},
        {"\"HIDIdleTime\" = 12 34\n", std::nullopt},
        {"\"HIDIdleTime\"=1500000000\n", std::nullopt},
        {"\"HIDIdleTime\" = \n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, seconds] : cases) EXPECT_EQ(parse_hid_idle_secs(output), seconds) << output;
}

// A directory put first on the daemon's PATH holding stand-ins of the host tools.
class HostTools : public ::testing::Test {
protected:
    // An "ioreg" that counts its runs and prints an idle time of `seconds`, or hangs.
    void ioreg_idle(std::optional<std::uint64_t> seconds) {
        // Nine zeros after the seconds make nanoseconds: 299 prints 299000000000. The exec puts
        // sleep in the shell's place, so a kill of the child's pid ends the sleep itself and
        // leaves no orphan behind.
        const std::string body =
            seconds ? fmt::format("echo '  | |   \"HIDIdleTime\" = {}000000000'", *seconds) : std::string("exec sleep 60");
        // The run is recorded before the body starts, so a script that hangs is counted as well.
        testing::write_script(tools / "ioreg",
                              fmt::format("#!/bin/sh\necho run >> {}\n{}\n", (tools / "ioreg.runs").string(), body));
    }
    std::size_t ioreg_runs() const {
        const std::string runs = testing::read_file(tools / "ioreg.runs");
        return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
    }

    // One turn of the throttle. It changes `active` in place, so successive steps in a test see
    // the state the last one left.
    Task<void> step() { co_await apply_throttle(config, paths, active, clock); }

    LogCapture logs;
    TempDir tools;
    // Members are built in the order they are declared, so `tools` has to stand before this line,
    // which reads its path, just as `work` stands before `paths`.
    ScopedEnv path{"PATH", tools.path().string() + ":/usr/bin:/bin"};
    TempDir work;
    BuilderPaths paths{work.path()};
    BuilderConfig config;
    bool active = false;
    testing::ManualClock clock;
};

TEST_F(HostTools, AnActiveOwnerGetsTheThrottleFileAndAnIdleOneLosesIt) {
    const fs::path file = paths.throttle_file();
    // 299 and the 300 used further down sit on either side of the default idle limit: 299 seconds
    // still counts as active, 300 is already idle.
    ioreg_idle(299);
    testing::run_task_void(step());
    EXPECT_EQ(testing::read_file(file), R"({"cargo_slots":1,"jobs":4})");
    EXPECT_TRUE(active);
    ASSERT_EQ(logs.named("home builder owner-activity throttle changed").size(), 1u);
    EXPECT_EQ(logs.named("home builder owner-activity throttle changed")[0]["active"], true);

    // A second active turn finds the same content and writes nothing.
    struct stat before {};
    ::stat(file.c_str(), &before);
    // The file's times are set far back, so that a rewrite, even with identical content, would
    // show as a recent modification time.
    const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ::utimes(file.c_str(), old);
    testing::run_task_void(step());
    // The filesystem clock may count from another epoch than the system clock, so the expected
    // time is converted before the two are compared.
    EXPECT_EQ(fs::last_write_time(file).time_since_epoch(),
              fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(1000000000)).time_since_epoch());
    EXPECT_EQ(logs.named("home builder owner-activity throttle changed").size(), 1u);

    ioreg_idle(300);
    testing::run_task_void(step());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(active);
    ASSERT_EQ(logs.named("home builder owner-activity throttle changed").size(), 2u);
    EXPECT_EQ(logs.named("home builder owner-activity throttle changed")[1]["active"], false);
    // Three turns, three runs: the idle time is asked for afresh each turn and not remembered.
    EXPECT_EQ(ioreg_runs(), 3u);
}

TEST_F(HostTools, ThrottleOffNeverAsksIoreg) {
    // Zero turns the throttle off. An idle time of 1 second would otherwise count as active, so
    // the result can't come from the owner looking idle. A throttle file left from before is still
    // removed, without a log line, since `active` was false already.
    config.active_idle_secs = 0;
    ioreg_idle(1);
    testing::write_file(paths.throttle_file(), "{}");
    testing::run_task_void(step());
    EXPECT_EQ(ioreg_runs(), 0u);
    EXPECT_FALSE(fs::exists(paths.throttle_file()));
    EXPECT_TRUE(logs.events().empty());
}

TEST_F(HostTools, WithoutIoregOrWithAHangingOneTheOwnerCountsAsIdle) {
    testing::write_file(paths.throttle_file(), "{}");
    // Starting from true makes the fall to false visible; from the default, the check below would
    // pass even if the turn did nothing.
    active = true;
    // No ioreg on the PATH, as on Linux.
    testing::run_task_void(step());
    EXPECT_FALSE(fs::exists(paths.throttle_file()));
    EXPECT_FALSE(active);

    // A hanging ioreg is given up after five seconds on the clock.
    ioreg_idle(std::nullopt);
    active = true;
    std::atomic<bool> done{false};
    // The turn blocks until the manual clock reaches its deadline, so it needs its own thread
    // while this one moves the clock.
    std::thread turn([&] {
        testing::run_task_void(step());
        done = true;
    });
    ASSERT_TRUE(testing::eventually([&] { return ioreg_runs() == 1; }));
    // ioreg may be seen running before the turn has taken its deadline: a look at the
    // clock after this one is made after the deadline was taken.
    const auto reads = clock.reads();
    ASSERT_TRUE(testing::eventually([&] { return clock.reads() > reads; }));
    clock.advance(4s);
    // Real time for the turn to finish wrongly after 4 of its 5 seconds; the next advance brings
    // the total to 5.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done);
    clock.advance(1s);
    // Three real seconds is far less than the script's sleep of 60, so finishing here means the
    // turn gave up and did not wait for ioreg to exit.
    EXPECT_TRUE(testing::eventually([&] { return done.load(); }, 3s));
    turn.join();
    EXPECT_FALSE(active);
}

TEST_F(HostTools, AFailedUpdateWarnsAndKeepsTheRememberedState) {
    ioreg_idle(10);
    // The throttle file's directory cannot be made: hostd is a file.
    testing::write_file(paths.hostd, "");
    testing::run_task_void(step());
    ASSERT_EQ(logs.named("home builder throttle file update failed").size(), 1u);
    EXPECT_FALSE(logs.named("home builder throttle file update failed")[0]["error"].get<std::string>().empty());
    // The flag stays false although the owner was active. That is what lets the next turn try
    // again and log the change once the file can be written.
    EXPECT_FALSE(active);
    EXPECT_TRUE(logs.named("home builder owner-activity throttle changed").empty());

    fs::remove(paths.hostd);
    testing::run_task_void(step());
    EXPECT_TRUE(active);
    EXPECT_EQ(logs.named("home builder owner-activity throttle changed").size(), 1u);
}

TEST_F(HostTools, TheWakeLockIsOneCaffeinateBoundToTheDaemonAndReplacedWhenItDies) {
    ScopedEnv key("MORVANE_API_KEY", "secret-key");
    const fs::path record = tools / "caffeinate.record";
    // The doubled braces are fmt's escape for single ones, so the shell sees a default expansion
    // that prints "none" when the key is unset. The script thereby records both its arguments and
    // whether the key reached its environment.
    testing::write_script(tools / "caffeinate",
                          fmt::format("#!/bin/sh\necho \"$* key=${{MORVANE_API_KEY:-none}}\" >> {}\nexec sleep 60\n",
                                      record.string()));
    std::optional<Child> wake_lock;
    hold_wake_lock(wake_lock);
    ASSERT_TRUE(wake_lock);
    hold_wake_lock(wake_lock);  // still running: nothing new
    ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(record).empty(); }));
    // Time for a second caffeinate, had one been started, to add its own line to the record.
    std::this_thread::sleep_for(100ms);
    // The -w option ties caffeinate to this process's pid, so it does not outlive the daemon.
    // "key=none" shows that the key set above was not passed on to it.
    EXPECT_EQ(testing::read_file(record), fmt::format("-i -w {} key=none\n", ::getpid()));

    // Killed from outside: the next turn starts another.
    const pid_t first = *wake_lock->pid();
    ::kill(first, SIGKILL);
    // A kill takes effect a little later, so the first calls may still find the old process
    // running. The loop repeats until the lock holds a different pid.
    ASSERT_TRUE(testing::eventually([&] {
        hold_wake_lock(wake_lock);
        return wake_lock && wake_lock->pid() && *wake_lock->pid() != first;
    }));
    const pid_t second = *wake_lock->pid();
    testing::run_task_void(release_wake_lock(wake_lock));
    EXPECT_FALSE(wake_lock);
    // Signal 0 sends nothing and just tests whether the pid exists. A zombie would still be found,
    // so failure here means the process was also reaped by the release.
    EXPECT_NE(::kill(second, 0), 0);
    EXPECT_TRUE(logs.named("caffeinate unavailable; the host may idle-sleep").empty());
}

TEST_F(HostTools, WithoutCaffeinateEachAttemptWarns) {
    std::optional<Child> wake_lock;
    hold_wake_lock(wake_lock);
    hold_wake_lock(wake_lock);
    EXPECT_FALSE(wake_lock);
    const auto warnings = logs.named("caffeinate unavailable; the host may idle-sleep");
    // Two calls give two warnings: a failed start is not remembered, and the next turn tries
    // again.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0]["error"], "No such file or directory");
    EXPECT_EQ(warnings[0]["level"], "WARN");
    testing::run_task_void(release_wake_lock(wake_lock));  // nothing held: nothing to do
}

}  // namespace
}  // namespace morvane::host_core::builder
