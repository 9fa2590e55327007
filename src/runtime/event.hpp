#pragma once
// A one-shot event: set once, from any thread, and awaited by any number of tasks. Once
// set it stays set, so a task that starts waiting afterwards goes on at once.
//
//   runtime::Event stop;
//   ... elsewhere: stop.set();
//   co_await (work() || stop.wait());     // the work, until the event is set
//
// A waiting wait() that is cancelled leaves the waiters and throws
// boost::system::system_error(operation_aborted), like other Asio operations. Copies
// share one event.

#include <memory>

#include "runtime/task.hpp"

namespace morvane::runtime {

class Event {
public:
    Event();

    // Wakes every waiter; later waits complete at once. Setting it again does nothing.
    void set() const;
    bool is_set() const;
    // Completes once the event is set.
    Task<void> wait() const;

    struct State;  // the flag and the waiters; shared with pending cancellations

private:
    std::shared_ptr<State> state_;
};

}  // namespace morvane::runtime
