/*
 * Runs a preparation as a detached coroutine and lets its starter poll for the outcome. The
 * coroutine and the returned handle hold the same `Shared` block: the handle raises the abandon
 * flag there, and the coroutine leaves one final status behind under the mutex. While it works,
 * the preparation races a loop that watches the flag; a preparation that returns, or a raised
 * flag, cancels the other side.
 */
#include "host_core/builder/tree/prepare_task.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {

namespace {

// How often a running preparation looks whether it was abandoned.
constexpr std::chrono::milliseconds ABANDON_POLL{50};

}  // namespace

struct PrepareTask::Shared {
    mutable std::mutex lock;
    std::optional<Status> result;
    std::atomic<bool> abandoned{false};

    // Completes once the task is abandoned.
    Task<void> until_abandoned() {
        while (!abandoned.load()) co_await runtime::sleep_for(ABANDON_POLL);
    }

    // The first outcome stays: a later call changes nothing, so a status once read cannot turn
    // into another.
    void finish(Status outcome) {
        std::lock_guard guard(lock);
        if (!result) result = std::move(outcome);
    }
};

Task<PrepareTask> PrepareTask::start(BuilderConfig config, BuilderPaths paths, ChildEnv env, PrepareLimits limits,
                                     std::optional<TreeWatch> tree) {
    auto shared = std::make_shared<Shared>();
    // Not a conditional expression: g++ 12 mishandles a co_await inside one.
    boost::asio::any_io_executor executor;
    if (runtime::running()) {
        executor = runtime::task_executor();
    } else {
        executor = co_await boost::asio::this_coro::executor;
    }
    boost::asio::co_spawn(
        executor,
        [shared, config = std::move(config), paths = std::move(paths), env = std::move(env), limits,
         tree = std::move(tree)]() mutable -> Task<void> {
            using namespace boost::asio::experimental::awaitable_operators;
            // Whichever ends first: abandoning cancels the preparation's step.
            auto outcome = co_await (prepare(std::move(config), std::move(paths), std::move(env), limits,
                                             std::move(tree)) ||
                                     shared->until_abandoned());
            // Index 0 is the preparation's own status, success or failure. The other index is
            // reached only after the cancelled preparation has unwound, so `finished` can stay
            // false for a while after `abandon`.
            if (outcome.index() == 0) {
                shared->finish(std::move(std::get<0>(outcome)));
            } else {
                shared->finish(schema_error::fail("builder preparation abandoned"));
            }
        },
        [shared](std::exception_ptr failure) {
            if (!failure) return;
            std::string what = "unknown exception";
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
            shared->finish(schema_error::fail(fmt::format("builder preparation panicked: {}", what)));
        });
    co_return PrepareTask(std::move(shared));
}

bool PrepareTask::finished() const {
    std::lock_guard guard(shared_->lock);
    return shared_->result.has_value();
}

// Before the task has finished this yields an empty `Status`, which reads as success, so
// `finished` must be checked first.
Status PrepareTask::result() const {
    std::lock_guard guard(shared_->lock);
    return shared_->result.value_or(Status{});
}

// Only raises the flag; the running task sees it at its next poll, about 50 ms later at most.
void PrepareTask::abandon() { shared_->abandoned.store(true); }

}  // namespace morvane::host_core::builder
