/*
 * Implements a one-shot flag whose waiters are taken off the shared queue under the mutex and
 * resumed only after it is released.
 */
#include "runtime/event.hpp"

#include <list>
#include <mutex>

#include "runtime/waiters.hpp"

namespace morvane::runtime {

struct Event::State {
    std::mutex m;
    bool set = false;
    internal::WaiterQueue queue;
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() const {
    std::list<internal::WaiterQueue::Waiter> woken;
    {
        std::lock_guard lock(state_->m);
        if (state_->set) return;
        state_->set = true;
        woken.swap(state_->queue.waiters);
    }
    for (auto& waiter : woken) internal::WaiterQueue::resume(std::move(waiter));
}

bool Event::is_set() const {
    std::lock_guard lock(state_->m);
    return state_->set;
}

Task<void> Event::wait() const {
    if (is_set()) co_return;
    // set() may run after the check above, so wait_in_queue gets the condition itself and not the
    // earlier answer.
    auto is_set = [](State& s) { return s.set; };
    co_await internal::wait_in_queue(state_, is_set);
}

}  // namespace morvane::runtime
