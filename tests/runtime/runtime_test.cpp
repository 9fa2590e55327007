/*
 * Checks the runtime from process start-up to shutdown: standard streams and signals, results and
 * exceptions passed through block_on, blocking calls, timeouts and dropped tasks. Most tests hand
 * a coroutine to block_on, which builds a runtime, drives the coroutine and tears the runtime down
 * before returning, so the expectations look at a finished state. Inside, spawn starts side tasks,
 * spawn_blocking moves a call to another thread, and short sleeps give those tasks time to act.
 */
#include "runtime/runtime.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/child.hpp"
#include "runtime/internal.hpp"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;

// Asks the io_context whether the calling thread is running it at this moment, so no thread ids
// have to be recorded.
bool on_scheduler_thread() { return internal::io_context().get_executor().running_in_this_thread(); }

// Exit code of the check below: one bit per property that does not hold.
int startup_hygiene_faults() {
    // Faults are or-ed together so that one exit code can carry several: 2 and 4 together give 6.
    // Zero means that every property holds, and 64 that the pipe for the last check could not be
    // made.
    int faults = 0;
    for (int fd : {0, 1}) {
        struct stat st {};
        // Device 1:3 is /dev/null on Linux; a descriptor that is still closed fails fstat and
        // counts as the same fault.
        if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(1, 3)) faults |= 1;
    }
    if ((::fcntl(0, F_GETFL) & O_ACCMODE) != O_RDWR) faults |= 2;
    struct sigaction sa {};
    ::sigaction(SIGPIPE, nullptr, &sa);
    if (sa.sa_handler != SIG_IGN) faults |= 4;
    int fds[2];
    if (::pipe(fds) != 0) return 64;
    ::close(fds[0]);
    if (::write(fds[1], "x", 1) != -1 || errno != EPIPE) faults |= 8;  // would have died without the fix
    return faults;
}

TEST(RuntimeDeathTest, StartupReopensClosedStandardStreamsAndIgnoresSigpipe) {
    // This style runs the death test in a freshly executed copy of the test program, so threads of
    // the parent are not carried over by a bare fork. The descriptors closed below are the child's
    // own.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            ::close(0);
            ::close(1);
            prepare_process();
            _exit(startup_hygiene_faults());
        },
        testing::ExitedWithCode(0), "");
}

TEST(Runtime, ChildrenStartWithDefaultSignalHandling) {
    // This process ignores SIGPIPE and handles SIGINT/SIGTERM; its children must not
    // inherit any of that: a child writing into a closed pipe should die as usual.
    prepare_process();
    auto masks = block_on([]() -> Task<std::string> {
        // /proc/self is the sed process, so the masks have passed through the shell as well. The
        // kernel lists SigBlk before SigIgn, and the two reads below depend on that order.
        Command show_signals("/bin/sh", {"-c", "sed -n 's/^\\(SigBlk\\|SigIgn\\):\\t//p' /proc/self/status"});
        auto out = co_await process_output(show_signals);
        co_return out ? out->out : out.error().display();
    }());
    std::istringstream lines(masks);
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    lines >> std::hex >> blocked >> ignored;
    // The masks keep signal n in bit n - 1: SIGINT, number 2, is 0x2, and SIGTERM, number 15, is
    // 0x4000.
    auto bit = [](int signo) { return 1ull << (signo - 1); };
    EXPECT_EQ(blocked & (bit(SIGPIPE) | bit(SIGINT) | bit(SIGTERM) | bit(SIGCHLD)), 0u) << masks;
    EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGINT) | bit(SIGTERM)), 0u) << masks;
}

TEST(Runtime, BlockOnReturnsTheResultOfMain) {
    EXPECT_EQ(block_on([]() -> Task<int> { co_return 7; }()), 7);
    // A second runtime can be built after the first was torn down.
    EXPECT_EQ(block_on([]() -> Task<std::string> { co_return "again"; }()), "again");
}

TEST(Runtime, BlockOnRethrowsWhatMainThrew) {
    EXPECT_THROW(block_on([]() -> Task<int> {
                     throw std::runtime_error("main failed");
                     // Never reached, but it makes the lambda a coroutine. Without it the throw
                     // would happen while the argument is being built, and block_on would not be
                     // tested at all.
                     co_return 0;
                 }()),
                 std::runtime_error);
}

TEST(Runtime, SpawnBlockingRunsOffTheSchedulerAndResumesOnIt) {
    struct Where {
        bool fn_on_scheduler = true;
        bool resumed_on_scheduler = false;
        int value = 0;
    };
    auto where = block_on([]() -> Task<Where> {
        Where w;
        // Capturing w by reference works because the coroutine that owns it stays suspended until
        // the call has returned.
        auto probe = [&] {
            w.fn_on_scheduler = on_scheduler_thread();
            return 42;
        };
        w.value = co_await spawn_blocking(std::move(probe));
        w.resumed_on_scheduler = on_scheduler_thread();
        co_return w;
    }());
    EXPECT_FALSE(where.fn_on_scheduler);
    EXPECT_TRUE(where.resumed_on_scheduler);
    EXPECT_EQ(where.value, 42);
}

TEST(Runtime, SpawnBlockingKeepsWhatTheCallOwns) {
    auto size = block_on([]() -> Task<std::size_t> {
        auto owned = std::make_unique<std::string>(3000, 'o');
        std::string copied(1000, 'c');
        // The unique_ptr makes this closure move-only, so the call must be passed on by moving it.
        // The sizes add up to 3000 + 1000 = 4000.
        auto work = [owned = std::move(owned), copied] { return owned->size() + copied.size(); };
        co_return co_await spawn_blocking(std::move(work));
    }());
    EXPECT_EQ(size, 4000u);
}

TEST(Runtime, BlockingCallsDoNotStallTimers) {
    // More blocking calls than scheduler threads, all at once; a short timer still fires
    // while every one of them is busy.
    constexpr int calls = 16;
    auto finished_when_timer_fired = block_on([]() -> Task<int> {
        std::atomic<int> finished = 0;
        for (int i = 0; i < calls; ++i) {
            spawn([&finished]() -> Task<void> {
                co_await spawn_blocking([] { std::this_thread::sleep_for(500ms); });
                ++finished;
            });
        }
        co_await sleep_for(10ms);
        // Sampled before the loop below waits for the rest. The calls last 500 ms and the timer 10
        // ms, so a timer that fires on time finds none finished.
        int at_timer = finished;
        while (finished < calls) co_await sleep_for(5ms);
        co_return at_timer;
    }());
    EXPECT_EQ(finished_when_timer_fired, 0);
}

TEST(Runtime, SpawnBlockingPassesExceptionsToTheCaller) {
    auto message = block_on([]() -> Task<std::string> {
        try {
            co_await spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    }());
    EXPECT_EQ(message, "disk on fire");
}

TEST(Runtime, ExceptionInASpawnedTaskIsReportedAndTheProcessGoesOn) {
    // Capture starts before the runtime exists and is read after block_on has returned, so the
    // report from the spawned task falls inside it.
    testing::internal::CaptureStderr();
    auto after = block_on([]() -> Task<int> {
        spawn(
            []() -> Task<void> {
                co_await sleep_for(1ms);
                throw std::runtime_error("boom");
            }(),
            "probe task");
        // Outlasts the 1 ms before the throw by a wide margin; returning sooner could drop the
        // task before it fails.
        co_await sleep_for(100ms);
        co_return 1;
    }());
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(after, 1);
    EXPECT_NE(err.find("probe task failed with an exception: boom"), std::string::npos) << err;
}

TEST(Runtime, WithTimeoutGivesTheResultOrNothing) {
    struct Case {
        std::chrono::milliseconds work;
        std::chrono::milliseconds limit;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {0ms, 500ms, 5},
        {5ms, 500ms, 5},
        {2000ms, 20ms, std::nullopt},
    };
    // In the third case 2000 ms of work meets a limit of 20 ms. Finishing within 1 s shows that
    // block_on does not sit out the abandoned work.
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto result = block_on([](Case c) -> Task<std::optional<int>> {
            co_return co_await with_timeout(
                [](std::chrono::milliseconds work) -> Task<int> {
                    co_await sleep_for(work);
                    co_return 5;
                }(c.work),
                c.limit);
        }(c));
        EXPECT_EQ(result, c.expected) << c.work.count() << "ms of work, limit " << c.limit.count() << "ms";
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    }
    bool finished = block_on([]() -> Task<bool> { co_return co_await with_timeout(sleep_for(1ms), 1s); }());
    bool cut = block_on([]() -> Task<bool> { co_return co_await with_timeout(sleep_for(5s), 10ms); }());
    EXPECT_TRUE(finished);
    EXPECT_FALSE(cut);
}

TEST(Runtime, TasksStillRunningAtTheEndAreDropped) {
    auto dropped = std::make_shared<std::atomic<bool>>(false);
    // The destructor is the sole writer of true, so the flag shows that the coroutine's frame was
    // destroyed although its sleep never completed.
    struct SetOnDrop {
        std::shared_ptr<std::atomic<bool>> flag;
        ~SetOnDrop() { *flag = true; }
    };
    block_on([](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
        // The flag is a parameter, not a capture: parameters are stored in the coroutine frame,
        // while this temporary lambda is gone once the statement ends.
        spawn([](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
            SetOnDrop marker{flag};
            co_await sleep_for(std::chrono::hours(1));
        }(flag));
        // Lets the spawned task start and build its marker; a task that never ran would have no
        // marker to destroy.
        co_await sleep_for(5ms);
    }(dropped));
    EXPECT_TRUE(*dropped);
}

}  // namespace
}  // namespace morvane::runtime
