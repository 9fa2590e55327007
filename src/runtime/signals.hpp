#pragma once
// Signal listeners: the run loop's Ctrl-C and SIGTERM, and a command's SIGINT and SIGTERM.
//
//   auto stop = runtime::Signals::listen({SIGINT, SIGTERM});   // before the first turn
//   if (!stop) return with_context(..., "install SIGTERM handler");
//   for (;;) {
//       ... one turn ...
//       switch (co_await runtime::wait_interval(interval, *stop)) { ... }
//   }
//
// A listener's signals are listened to for its whole life: while it exists none of them
// ends the process where it stands, and each one that arrives is counted, also before the
// first recv(). So a Ctrl-C or SIGTERM that arrives while a turn runs ends the next wait
// at once, and a command can stop its work and clean up.

#include <chrono>
#include <initializer_list>
#include <memory>

#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::runtime {

class Signals {
public:
    // Starts listening to `signals` (e.g. {SIGINT, SIGTERM}). Needs the runtime and must
    // be dropped before the runtime is torn down (before block_on returns).
    static Result<Signals> listen(std::initializer_list<int> signals);

    Signals(Signals&&) noexcept;
    Signals& operator=(Signals&&) noexcept;
    ~Signals();

    // Completes with the number of the next signal not yet seen: at once when one arrived
    // since the last recv(). Cancellable.
    Task<int> recv();

    // Stops listening and ignores the signals from then on: for a process on its way
    // out, which a late signal must not end by its default action. Needs the runtime.
    void ignore_from_now();

private:
    struct Impl;
    explicit Signals(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

enum class WaitOutcome {
    Elapsed,      // the interval passed
    Interrupted,  // Ctrl-C (SIGINT), during the wait or since the last wait
    Terminated,   // SIGTERM (or another signal of the listener), during the wait or since the last wait
};

// The wait between two turns: `interval`, cut short by the next signal of `stop` (the run
// loop's listener), at once when one arrived since the last wait.
Task<WaitOutcome> wait_interval(std::chrono::steady_clock::duration interval, Signals& stop);

}  // namespace morvane::runtime
