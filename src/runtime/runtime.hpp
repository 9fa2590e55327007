#pragma once
// The one asynchronous runtime of the process and the few operations everything else
// is written with:
//
//   int main(int argc, char** argv) {
//       runtime::prepare_process();
//       return runtime::block_on(async_main(argc, argv));
//   }
//
// The runtime is an io_context driven by the entry thread plus one worker thread per
// further CPU core, and a separate pool for blocking calls. Every spawned task (and the
// main task) runs on its own strand, so one task never runs on two threads at once,
// while different tasks run in parallel. Tasks, timers and the operators of
// boost::asio::experimental::awaitable_operators (`a || b`, `a && b`) may be combined
// freely inside one task.

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.hpp"

namespace morvane::runtime {

// Start-up hygiene, called first thing by the entry point: every one of standard input,
// output and error that is not open is opened on /dev/null, and SIGPIPE is ignored so
// that writing to a closed pipe or socket fails with EPIPE instead of ending the process.
void prepare_process();

// Builds the runtime, runs `main` on it to completion and tears the runtime down: tasks
// still running are dropped (which kills the child processes they own) and every
// registered child that is still alive is killed and reaped. Returns what `main`
// returned and rethrows what it threw. When the runtime cannot be built the process
// ends with "Failed building the Runtime" and the system error on standard error.
// Runtimes do not nest; sequential calls (as in tests) each build a fresh one.
void block_on_void(Task<void> main);

template <class T>
T block_on(Task<T> main) {
    if constexpr (std::is_void_v<T>) {
        block_on_void(std::move(main));
    } else {
        std::optional<T> result;
        block_on_void([](Task<T> m, std::optional<T>& out) -> Task<void> { out.emplace(co_await std::move(m)); }(
            std::move(main), result));
        return std::move(*result);
    }
}

// True while a runtime exists (between build and teardown of block_on).
bool running();

// True once the scheduler has stopped: the runtime is being torn down, and no task runs
// again. A call on the blocking pool that waits for a task asks it, so that the teardown,
// which waits for such calls, is not held up. Safe to call from any thread.
bool stopping();

// The runtime's scheduler. Objects doing I/O (sockets, timers) are made on it.
boost::asio::any_io_executor executor();

// A fresh strand of the scheduler: the executor a new task runs on.
boost::asio::any_io_executor task_executor();

// The pool for blocking calls (file work, host-name resolution, waiting on a lock
// file): a fixed set of threads apart from the scheduler's.
boost::asio::any_io_executor blocking_executor();

namespace detail {
void report_task_failure(const char* what, std::exception_ptr failure);
}

// Starts `task` detached on its own strand. An exception escaping the task is written
// to standard error with `what` (a string literal) and the task ends; the process goes on.
void spawn(Task<void> task, const char* what = "task");

// Same for a function returning the task, which is kept alive as long as the task
// runs, so a coroutine lambda may capture what it uses:
//   spawn([&state]() -> Task<void> { co_await step(state); });
// (A coroutine lambda called on the spot, `spawn([&] ... {...}())`, would refer to
// its closure after the closure is gone.)
template <class F>
    requires std::is_invocable_r_v<Task<void>, F&>
void spawn(F fn, const char* what = "task") {
    boost::asio::co_spawn(task_executor(), std::move(fn),
                          [what](std::exception_ptr e) { detail::report_task_failure(what, e); });
}

// Runs `fn` on the blocking pool and resumes the caller on its own strand with the
// result (or the exception `fn` threw). A blocking call cannot be interrupted: when the
// caller is cancelled, the result is waited for and then discarded.
// (Not a coroutine itself, so that `fn` is never a coroutine parameter; see task.hpp.)
template <class F>
auto spawn_blocking(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    return boost::asio::co_spawn(
        blocking_executor(), [fn = std::move(fn)]() mutable -> Task<R> { co_return fn(); },
        boost::asio::use_awaitable);
}

// Completes after `duration`; cancellable (it is one timer wait).
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `task` until it finishes or `limit` passes; on time-out the task is cancelled
// (its pending operation completes with operation_aborted) and nullopt returned. For
// a task returning void the result is a bool: true when it finished in time. What
// cannot be cancelled (a call on the blocking pool) is waited for before returning.
template <class T>
auto with_timeout(Task<T> task, std::chrono::steady_clock::duration limit)
    -> Task<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(task) || sleep_for(limit));
    if constexpr (std::is_void_v<T>) {
        co_return outcome.index() == 0;
    } else {
        if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
        co_return std::nullopt;
    }
}

// Ends the process at once with `status`: flushes standard output and standard error,
// kills every child process still registered (runtime/child.hpp), then _exit()s without
// running destructors or tearing the runtime down. Safe to call from any thread.
[[noreturn]] void exit_process(int status);

}  // namespace morvane::runtime
