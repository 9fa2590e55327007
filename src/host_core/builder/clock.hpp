#pragma once
// The monotonic clock behind the builder's time rules (stop grace, tool time limits,
// tunnel ages). Injected so that tests can move time themselves.

#include <chrono>
#include <memory>

namespace morvane::host_core::builder {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

// The process's monotonic clock.
std::shared_ptr<const Clock> steady_clock();

}  // namespace morvane::host_core::builder
