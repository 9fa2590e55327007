#include "runtime/runtime.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/internal.hpp"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;

bool on_scheduler_thread() { return internal::io_context().get_executor().running_in_this_thread(); }

TEST(Runtime, BlockOnReturnsTheResultOfMain) {
    EXPECT_EQ(block_on([]() -> Task<int> { co_return 7; }()), 7);
    // A second runtime can be built after the first was torn down.
    EXPECT_EQ(block_on([]() -> Task<std::string> { co_return "again"; }()), "again");
}

TEST(Runtime, BlockOnRethrowsWhatMainThrew) {
    EXPECT_THROW(block_on([]() -> Task<int> {
                     throw std::runtime_error("main failed");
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

TEST(Runtime, BlockingCallsDoNotStallTimers) {
    auto timer_ticks = block_on([]() -> Task<int> {
        std::atomic<int> ticks = 0;
        std::atomic<bool> done = false;
        spawn([&]() -> Task<void> {
            while (!done) {
                co_await sleep_for(2ms);
                ++ticks;
            }
        });
        // More blocking calls than scheduler threads, all at once.
        std::atomic<int> finished = 0;
        for (int i = 0; i < 16; ++i) {
            spawn([&]() -> Task<void> {
                co_await spawn_blocking([] { std::this_thread::sleep_for(100ms); });
                ++finished;
            });
        }
        co_await sleep_for(60ms);
        int during = ticks;
        while (finished < 16) co_await sleep_for(5ms);
        done = true;
        co_return during;
    }());
    EXPECT_GT(timer_ticks, 5);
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
    testing::internal::CaptureStderr();
    auto after = block_on([]() -> Task<int> {
        spawn(
            []() -> Task<void> {
                co_await sleep_for(1ms);
                throw std::runtime_error("boom");
            }(),
            "probe task");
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
    struct SetOnDrop {
        std::shared_ptr<std::atomic<bool>> flag;
        ~SetOnDrop() { *flag = true; }
    };
    block_on([](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
        spawn([](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
            SetOnDrop marker{flag};
            co_await sleep_for(std::chrono::hours(1));
        }(flag));
        co_await sleep_for(5ms);
    }(dropped));
    EXPECT_TRUE(*dropped);
}

}  // namespace
}  // namespace morvane::runtime
