/*
 * Passes a lock from holder to waiter without freeing it in between: release() clears `locked`
 * only when the queue is empty, and otherwise resumes the first waiter, whose lock() then returns
 * a Guard.
 */
#include "runtime/mutex.hpp"

#include <mutex>
#include <optional>

#include "runtime/waiters.hpp"

namespace morvane::runtime {

struct AsyncMutex::State {
    std::mutex m;
    bool locked = false;
    internal::WaiterQueue queue;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->m);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(this);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    // The holder may release after try_lock() has failed, so the predicate takes the lock as well
    // as testing it.
    auto take_if_free = [](State& s) {
        if (s.locked) return false;
        s.locked = true;
        return true;
    };
    co_await internal::wait_in_queue(state_, take_if_free);
    // Nothing is set here: either take_if_free set `locked` or release() left it set.
    co_return Guard(this);
}

void AsyncMutex::release() {
    std::optional<internal::WaiterQueue::Waiter> next;
    {
        std::lock_guard lock(state_->m);
        if (state_->queue.waiters.empty()) {
            state_->locked = false;
            return;
        }
        // The lock passes straight to the first waiter and stays taken meanwhile.
        next = std::move(state_->queue.waiters.front());
        state_->queue.waiters.pop_front();
    }
    internal::WaiterQueue::resume(std::move(*next));
}

}  // namespace morvane::runtime
