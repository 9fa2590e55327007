/*
 * Runs the builder preparation as a coroutine of its own and keeps its outcome for a handle that
 * can be polled. The handle and the coroutine share one state object, so either may go first. The
 * outcome is written once under a mutex, from the normal end or from the exception path, and read
 * under the same mutex.
 */
#include "host_core/builder/prepare_task.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.hpp"

namespace morvane::host_core::builder {

struct PrepareTask::Shared {
    mutable std::mutex lock;
    std::optional<Status> result;

    // The first outcome stays; a later one is dropped.
    void finish(Status outcome) {
        std::lock_guard guard(lock);
        if (!result) result = std::move(outcome);
    }
};

Task<PrepareTask> PrepareTask::start(BuilderConfig config, BuilderPaths paths, ChildEnv env, PrepareLimits limits) {
    auto shared = std::make_shared<Shared>();
    // Not a conditional expression: g++ 12 mishandles a co_await inside one.
    boost::asio::any_io_executor executor;
    if (runtime::running()) {
        executor = runtime::task_executor();
    } else {
        // Without the daemon's runtime, the work goes on the executor of the coroutine that called
        // start.
        executor = co_await boost::asio::this_coro::executor;
    }
    boost::asio::co_spawn(
        executor,
        [shared, config = std::move(config), paths = std::move(paths), env = std::move(env),
         limits]() mutable -> Task<void> {
            shared->finish(co_await prepare(std::move(config), std::move(paths), std::move(env), limits));
        },
        [shared](std::exception_ptr failure) {
            // This handler also runs after a normal end, with a null pointer. An exception becomes
            // a failed status, since otherwise finished() would stay false forever.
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

Status PrepareTask::result() const {
    std::lock_guard guard(shared_->lock);
    // Before the end this gives a default Status, which reads as success, so ask finished() first.
    return shared_->result.value_or(Status{});
}

}  // namespace morvane::host_core::builder
