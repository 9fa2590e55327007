// These tests send SIGTERM and SIGINT to their own process; CTest runs every test in a
// process of its own, so a signal never reaches another test.
#include "runtime/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Timed {
    WaitOutcome outcome = WaitOutcome::Elapsed;
    Clock::duration took{};
};

Task<Timed> timed_wait(Clock::duration interval, Signals& terminate) {
    auto start = Clock::now();
    auto outcome = co_await wait_interval(interval, terminate);
    co_return Timed{outcome, Clock::now() - start};
}

// Completes once the runtime has handed out every signal raised by this thread before
// the call: signals reach their listeners in the order they arrived, so a marker signal
// seen here comes after all of them.
Task<void> signals_handled() {
    boost::asio::signal_set marker(co_await boost::asio::this_coro::executor, SIGUSR1);
    ::raise(SIGUSR1);
    co_await marker.async_wait(boost::asio::use_awaitable);
}

TEST(Signals, CtrlCAndSigtermEndTheWaitWhetherTheyArrivedBeforeOrDuringIt) {
    struct Case {
        const char* name;
        int before_wait;  // as if it arrived during the turn before the wait (0: none)
        int during_wait;  // 0: none
        Clock::duration interval;
        WaitOutcome expected;
    };
    const Case cases[] = {
        {"no signal", 0, 0, 30ms, WaitOutcome::Elapsed},
        {"SIGTERM during the turn before the wait", SIGTERM, 0, 30s, WaitOutcome::Terminated},
        {"SIGTERM during the wait", 0, SIGTERM, 30s, WaitOutcome::Terminated},
        {"Ctrl-C during the turn before the wait", SIGINT, 0, 30s, WaitOutcome::Interrupted},
        {"Ctrl-C during the wait", 0, SIGINT, 30s, WaitOutcome::Interrupted},
    };
    for (const auto& c : cases) {
        auto waited = block_on([](const Case& c) -> Task<Timed> {
            auto stop = Signals::listen({SIGINT, SIGTERM});
            EXPECT_TRUE(stop.has_value());
            if (c.before_wait != 0) {
                ::raise(c.before_wait);
                co_await signals_handled();
            }
            if (c.during_wait != 0) {
                spawn([](int signo) -> Task<void> {
                    co_await sleep_for(30ms);
                    ::raise(signo);
                }(c.during_wait));
            }
            co_return co_await timed_wait(c.interval, *stop);
        }(c));
        // A signal can only show as the outcome of a 30 s wait by cutting it short, and
        // the process is still here to tell.
        EXPECT_EQ(waited.outcome, c.expected) << c.name;
        if (c.expected == WaitOutcome::Elapsed) {
            EXPECT_GE(waited.took, c.interval) << c.name;
        } else {
            EXPECT_LT(waited.took, 5s) << c.name;
        }
    }
}

TEST(Signals, EachSignalBetweenWaitsEndsOnlyTheNextWait) {
    auto waits = block_on([]() -> Task<std::vector<WaitOutcome>> {
        auto stop = Signals::listen({SIGINT, SIGTERM});
        std::vector<WaitOutcome> got;
        got.push_back(co_await wait_interval(5ms, *stop));
        // Two turns, one Ctrl-C pressed in the first: it is remembered for the wait after
        // it, and only for that one.
        ::raise(SIGINT);
        co_await signals_handled();
        got.push_back(co_await wait_interval(30s, *stop));
        got.push_back(co_await wait_interval(5ms, *stop));
        co_return got;
    }());
    EXPECT_EQ(waits, (std::vector<WaitOutcome>{WaitOutcome::Elapsed, WaitOutcome::Interrupted, WaitOutcome::Elapsed}));
}

TEST(Signals, AListenerSeesEachOfItsSignalsOnceFromTheStartAndNoneEndsTheProcess) {
    auto seen = block_on([]() -> Task<std::vector<int>> {
        auto stop = Signals::listen({SIGINT, SIGTERM});
        if (!stop) co_return std::vector<int>{};
        // Both arrive before anything waits for them, and neither ends the process.
        ::raise(SIGINT);
        co_await signals_handled();
        ::raise(SIGTERM);
        co_await signals_handled();
        std::vector<int> got;
        got.push_back(co_await stop->recv());
        got.push_back(co_await stop->recv());
        using namespace boost::asio::experimental::awaitable_operators;
        auto more = co_await (stop->recv() || sleep_for(50ms));
        if (more.index() == 0) got.push_back(std::get<0>(more));
        co_return got;
    }());
    EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGTERM}));
}

TEST(Signals, BlockingCallsAreNotInterruptedBySignals) {
    // SIGTERM sent to the very thread that blocks in read() on the blocking pool: the
    // read must go on and complete rather than fail with EINTR.
    auto result = block_on([]() -> Task<long> {
        auto terminate = Signals::listen({SIGTERM});
        int fds[2];
        if (::pipe(fds) != 0) co_return -1000;
        std::atomic<pid_t> reader = 0;
        spawn([](int write_fd, std::atomic<pid_t>& reader) -> Task<void> {
            while (reader == 0) co_await sleep_for(1ms);
            co_await sleep_for(20ms);
            for (int i = 0; i < 5; ++i) {
                ::tgkill(::getpid(), reader, SIGTERM);
                co_await sleep_for(2ms);
            }
            co_await sleep_for(20ms);
            (void)::write(write_fd, "x", 1);
            ::close(write_fd);
        }(fds[1], reader));
        auto blocking_read = [fd = fds[0], &reader] {
            reader = ::gettid();
            char c;
            auto r = ::read(fd, &c, 1);
            return r < 0 ? -static_cast<long>(errno) : static_cast<long>(r);
        };
        long n = co_await spawn_blocking(std::move(blocking_read));
        ::close(fds[0]);
        co_await terminate->recv();  // the signals did arrive
        co_return n;
    }());
    EXPECT_EQ(result, 1);
}

}  // namespace
}  // namespace morvane::runtime
