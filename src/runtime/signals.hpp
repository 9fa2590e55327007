#pragma once
// Signal listeners: the run loop's SIGTERM and a command's SIGINT and SIGTERM.
//
//   auto terminate = runtime::Signals::listen({SIGTERM});   // before the first turn
//   if (!terminate) return with_context(..., "install SIGTERM handler");
//   for (;;) {
//       ... one turn ...
//       switch (co_await runtime::wait_interval(interval, *terminate)) { ... }
//   }
//
// A listener's signals are listened to for its whole life: while it exists none of them
// ends the process where it stands, and each one that arrives is counted, also before the
// first recv(). So a SIGTERM that arrives while a turn runs ends the next wait at once,
// and a command can stop its work and clean up. Ctrl-C (SIGINT) in the run loop is
// listened to only while a wait runs: a Ctrl-C pressed during a turn is not remembered.
// Before the first wait the process has no Ctrl-C handling at all (Ctrl-C ends it as
// usual); from the first wait on, until the runtime is torn down, a Ctrl-C outside a wait
// is ignored.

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

private:
    struct Impl;
    explicit Signals(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Completes at the next Ctrl-C pressed after the call (cancellable). When the Ctrl-C
// listener cannot be set up, completes at once with that failure.
Task<Status> ctrl_c();

enum class WaitOutcome {
    Elapsed,      // the interval passed
    Interrupted,  // Ctrl-C during the wait (or its listener could not be set up)
    Terminated,   // SIGTERM, during the wait or since the last wait
};

// The wait between two turns: `interval`, cut short by Ctrl-C or by a signal of
// `terminate` (the run loop's SIGTERM listener).
Task<WaitOutcome> wait_interval(std::chrono::steady_clock::duration interval, Signals& terminate);

}  // namespace morvane::runtime
