/*
 * Exercises AsyncMutex for order, exclusion, early release and cancelled waiters, and Mutex for
 * access to the value it guards. The coroutine run by block_on owns the mutex and the counters,
 * and the tasks it starts refer to them, so it stays until they are done or a bounded poll gives
 * up. Holding the first guard while others call lock() builds the queue that the tests then
 * release and observe.
 */
#include "runtime/mutex.hpp"

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace morvane::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Lets every task already queued on this strand run before continuing.
Task<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutex, HandsTheLockToWaitersInTheOrderTheyAsked) {
    constexpr int waiters = 40;
    struct Seen {
        std::vector<int> order;
        bool latecomer_got_in = true;
    };
    auto seen = block_on([]() -> Task<Seen> {
        AsyncMutex mutex;
        Seen seen;
        auto held = co_await mutex.lock();
        // Waiters run on this task's own executor, so the yield() after each start is queued
        // behind that waiter and returns once it has reached lock(). It also lets them push to the
        // plain vector without another lock.
        auto strand = co_await asio::this_coro::executor;
        std::atomic<int> finished = 0;
        for (int i = 0; i < waiters; ++i) {
            asio::co_spawn(
                strand,
                [&, i]() -> Task<void> {
                    auto guard = co_await mutex.lock();
                    seen.order.push_back(i);
                    co_await yield();  // hold the lock across a suspension
                    // The guard is still held here, but no suspension follows, so it is released
                    // before the main task can resume on this strand and see the count.
                    ++finished;
                },
                asio::detached);
            co_await yield();  // waiter i is queued before waiter i+1 starts
        }
        held.unlock();
        // The lock went straight to the first waiter: someone arriving now queues.
        seen.latecomer_got_in = mutex.try_lock().has_value();
        while (finished < waiters) co_await yield();
        co_return seen;
    }());
    std::vector<int> expected(waiters);
    for (int i = 0; i < waiters; ++i) expected[i] = i;
    EXPECT_EQ(seen.order, expected);
    EXPECT_FALSE(seen.latecomer_got_in);
}

TEST(AsyncMutex, ExcludesTasksRunningOnDifferentThreads) {
    constexpr int tasks = 16;
    constexpr int rounds = 200;
    struct Tally {
        long counter = 0;
        int overlaps = 0;
        int finished = 0;
    };
    auto tally = block_on([]() -> Task<Tally> {
        AsyncMutex mutex;
        Tally tally;
        std::atomic<int> inside = 0;
        std::atomic<int> finished = 0;
        for (int t = 0; t < tasks; ++t) {
            spawn([&]() -> Task<void> {
                for (int r = 0; r < rounds; ++r) {
                    auto guard = co_await mutex.lock();
                    // fetch_add returns the earlier value, so anything but 0 means another task
                    // was already inside.
                    if (inside.fetch_add(1) != 0) ++tally.overlaps;
                    // Read and write are kept apart on purpose: if two tasks were inside, both
                    // could store the same seen + 1 and the total would fall short of 16 * 200 =
                    // 3200.
                    long seen = tally.counter;
                    // Suspends with the lock held in rounds 0, 8, ... 192, which is 25 of the 200,
                    // so exclusion is also tested across a resumption.
                    if (r % 8 == 0) co_await yield();
                    tally.counter = seen + 1;
                    inside.fetch_sub(1);
                }
                ++finished;
            });
        }
        while (finished < tasks) co_await sleep_for(1ms);
        tally.finished = finished;
        co_return tally;
    }());
    EXPECT_EQ(tally.finished, tasks);
    EXPECT_EQ(tally.overlaps, 0);
    EXPECT_EQ(tally.counter, long{tasks} * rounds);
}

TEST(AsyncMutex, GuardReleasedEarlyOnAnotherThreadLetsTheNextWaiterIn) {
    auto next_got_it = block_on([]() -> Task<bool> {
        AsyncMutex mutex;
        auto guard = co_await mutex.lock();
        std::atomic<bool> got_it = false;
        spawn([&]() -> Task<void> {
            auto g = co_await mutex.lock();
            got_it = true;
        });
        co_await sleep_for(5ms);
        // Sampled before the release: a waiter that already had the lock would make the later
        // success meaningless.
        bool before = got_it;
        // Released from a blocking-pool thread, well before the guard's scope ends.
        auto release = [&] { guard.unlock(); };
        co_await spawn_blocking(std::move(release));
        for (int i = 0; i < 1000 && !got_it; ++i) co_await sleep_for(1ms);
        co_return !before && got_it && !guard.owns_lock();
    }());
    EXPECT_TRUE(next_got_it);
}

TEST(AsyncMutex, WaiterThatTimesOutLeavesTheQueue) {
    struct Outcome {
        bool timed_out = false;
        bool later_waiter_served = false;
        bool free_at_end = false;
    };
    auto outcome = block_on([]() -> Task<Outcome> {
        AsyncMutex mutex;
        Outcome out;
        auto held = co_await mutex.lock();
        // held keeps the mutex locked, so this lock() can only end by its limit, giving an empty
        // optional.
        out.timed_out = !(co_await with_timeout(mutex.lock(), 20ms)).has_value();
        std::atomic<bool> served = false;
        spawn([&]() -> Task<void> {
            auto g = co_await mutex.lock();
            served = true;
        });
        co_await sleep_for(5ms);
        // Were the timed-out waiter still queued, the lock would go to it first and served would
        // stay false.
        held.unlock();
        for (int i = 0; i < 1000 && !served; ++i) co_await sleep_for(1ms);
        out.later_waiter_served = served;
        // served is set while g still holds the lock; this pause lets that task end and release it
        // before try_lock() looks.
        co_await sleep_for(2ms);
        out.free_at_end = mutex.try_lock().has_value();
        co_return out;
    }());
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_TRUE(outcome.later_waiter_served);
    EXPECT_TRUE(outcome.free_at_end);
}

TEST(Mutex, GuardsItsValue) {
    auto value = block_on([]() -> Task<std::vector<int>> {
        Mutex<std::vector<int>> list;
        {
            // The inner scope has to end before the next lock(): this same task holds the guard
            // and would otherwise wait for itself forever.
            auto l = co_await list.lock();
            l->push_back(1);
            EXPECT_FALSE(list.try_lock().has_value());
        }
        auto l = co_await list.lock();
        l->push_back(2);
        co_return *l;
    }());
    EXPECT_EQ(value, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace morvane::runtime
