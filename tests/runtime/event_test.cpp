/*
 * Checks that set() wakes tasks suspended in wait(), lets later waits finish at once and reaches
 * copies of the event. The coroutine given to block_on spawns the waiters, sleeps briefly so they
 * can suspend, calls set() and then polls an atomic that they update. Results leave in a Seen
 * struct, so the final expectations run after block_on has returned.
 */
#include "runtime/event.hpp"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Event, SettingItFromAnotherThreadWakesEveryWaiterAndLaterWaitsGoOnAtOnce) {
    constexpr int waiters = 20;
    struct Seen {
        int woken_before_set = 0;
        int woken = 0;
        bool late_wait_went_on = false;
    };
    auto seen = block_on([]() -> Task<Seen> {
        Event event;
        std::atomic<int> woken = 0;
        for (int i = 0; i < waiters; ++i) {
            spawn([&]() -> Task<void> {
                co_await event.wait();
                ++woken;
            });
        }
        // Gives the waiters time to reach wait(); without it the zero read next could merely mean
        // that none had started.
        co_await sleep_for(20ms);
        Seen s;
        s.woken_before_set = woken;
        // Set from a blocking-pool thread, twice: the second does nothing.
        auto set = [&] {
            event.set();
            event.set();
        };
        co_await spawn_blocking(std::move(set));
        // The bounded poll, about a second at least, turns a lost wake-up into a failed
        // expectation instead of a hang.
        for (int i = 0; i < 1000 && woken < waiters; ++i) co_await sleep_for(1ms);
        s.woken = woken;
        s.late_wait_went_on = co_await with_timeout(event.wait(), 1s);
        co_return s;
    }());
    EXPECT_EQ(seen.woken_before_set, 0);
    EXPECT_EQ(seen.woken, waiters);
    EXPECT_TRUE(seen.late_wait_went_on);
}

TEST(Event, AWaitThatIsCancelledLeavesTheWaitersAndCopiesShareTheEvent) {
    struct Seen {
        bool first_timed_out = false;
        bool copy_woken = false;
        bool set_seen_through_copy = false;
    };
    auto seen = block_on([]() -> Task<Seen> {
        Event event;
        const Event copy = event;
        Seen s;
        // Nobody has called set() yet, so only the limit can end this wait.
        s.first_timed_out = !co_await with_timeout(event.wait(), 20ms);
        std::atomic<bool> woken = false;
        spawn([&]() -> Task<void> {
            co_await copy.wait();
            woken = true;
        });
        co_await sleep_for(5ms);
        event.set();
        for (int i = 0; i < 1000 && !woken; ++i) co_await sleep_for(1ms);
        s.copy_woken = woken;
        s.set_seen_through_copy = copy.is_set();
        co_return s;
    }());
    EXPECT_TRUE(seen.first_timed_out);
    EXPECT_TRUE(seen.copy_woken);
    EXPECT_TRUE(seen.set_seen_through_copy);
}

}  // namespace
}  // namespace morvane::runtime
