#pragma once
// The signal streams of the daemon's run loop.
//
//   auto terminate = runtime::Terminate::listen();          // before the first turn
//   if (!terminate) return with_context(..., "install SIGTERM handler");
//   for (;;) {
//       ... one turn ...
//       switch (co_await runtime::wait_interval(interval, *terminate)) { ... }
//   }
//
// SIGTERM is listened to for the listener's whole life, so a SIGTERM that arrives
// while a turn runs ends the next wait at once. Ctrl-C (SIGINT) is listened to only
// while a wait runs: a Ctrl-C pressed during a turn is not remembered. Before the first
// wait the process has no Ctrl-C handling at all (Ctrl-C ends it as usual); from the
// first wait on, until the runtime is torn down, a Ctrl-C outside a wait is ignored.

#include <chrono>
#include <memory>

#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::runtime {

class Terminate {
public:
    // Starts listening; from now on every SIGTERM is counted. Needs the runtime and
    // must be dropped before the runtime is torn down (before block_on returns).
    static Result<Terminate> listen();

    Terminate(Terminate&&) noexcept;
    Terminate& operator=(Terminate&&) noexcept;
    ~Terminate();

    // Completes at the next SIGTERM not yet seen: at once when one arrived since the
    // last recv(). Cancellable.
    Task<void> recv();

private:
    struct Impl;
    explicit Terminate(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// SIGINT and SIGTERM, listened to for the listener's whole life: while it exists neither
// ends the process where it stands, so that a command can stop its work and clean up.
// Each signal that arrives is counted, also before the first recv().
class StopSignals {
public:
    // Needs the runtime and must be dropped before the runtime is torn down.
    static Result<StopSignals> listen();

    StopSignals(StopSignals&&) noexcept;
    StopSignals& operator=(StopSignals&&) noexcept;
    ~StopSignals();

    // Completes with the number of the next signal not yet seen. Cancellable.
    Task<int> recv();

private:
    struct Impl;
    explicit StopSignals(std::unique_ptr<Impl> impl);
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

// The wait between two turns: `interval`, cut short by Ctrl-C or by `terminate`.
Task<WaitOutcome> wait_interval(std::chrono::steady_clock::duration interval, Terminate& terminate);

}  // namespace morvane::runtime
