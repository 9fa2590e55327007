#pragma once
// Tasks suspended until their owner wakes them: the queue behind AsyncMutex (waiting for
// the lock) and Event (waiting for it to be set); not for use outside src/runtime/.
//
// The owner keeps a WaiterQueue in its shared state, next to the std::mutex `m` that
// guards it. A waiter is resumed on its own executor, never inline in the thread that
// wakes it; a waiter that is cancelled leaves the queue and its wait throws
// boost::system::system_error(operation_aborted).

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/task.hpp"

namespace morvane::runtime::internal {

struct WaiterQueue {
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    struct Waiter {
        std::uint64_t id;
        Handler handler;
        boost::asio::any_io_executor executor;  // where the handler resumes
    };

    std::uint64_t next_id = 0;
    std::list<Waiter> waiters;  // in arrival order

    // Resumes `waiter` with `ec` on its executor.
    static void resume(Waiter waiter, boost::system::error_code ec = {}) {
        boost::asio::post(waiter.executor,
                          [handler = std::move(waiter.handler), ec]() mutable { std::move(handler)(ec); });
    }
};

// Suspends the calling task until the owner resumes it from `state->queue`. `ready`,
// called with `state->m` held, says whether the task may go on at once (and takes what it
// waits for, such as the lock); otherwise the task is queued.
template <class State, class Ready>
Task<void> wait_in_queue(std::shared_ptr<State> state, Ready ready) {
    namespace asio = boost::asio;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto initiation = [&state, &ready](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        WaiterQueue::Waiter waiter{0, WaiterQueue::Handler(std::move(handler)), std::move(executor)};
        std::unique_lock lock(state->m);
        if (ready(*state)) {
            lock.unlock();
            WaiterQueue::resume(std::move(waiter));
            return;
        }
        waiter.id = state->queue.next_id++;
        if (auto slot = waiter.handler.get_cancellation_slot(); slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), id = waiter.id](asio::cancellation_type) {
                auto owner = weak.lock();
                if (!owner) return;
                std::optional<WaiterQueue::Waiter> cancelled;
                {
                    std::lock_guard guard(owner->m);
                    auto& list = owner->queue.waiters;
                    for (auto it = list.begin(); it != list.end(); ++it) {
                        if (it->id == id) {
                            cancelled = std::move(*it);
                            list.erase(it);
                            break;
                        }
                    }
                }
                // Not found: the owner already resumed this waiter, which then has what it waited for.
                if (cancelled) WaiterQueue::resume(std::move(*cancelled), asio::error::operation_aborted);
            });
        }
        state->queue.waiters.push_back(std::move(waiter));
    };
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(initiation),
                                                                                                token);
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace morvane::runtime::internal
