/*
 * Supplies the production `Clock`: one stateless wrapper around `std::chrono::steady_clock`,
 * created on first use and shared by all callers.
 */
#include "host_core/builder/clock.hpp"

namespace morvane::host_core::builder {
namespace {

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> steady_clock() {
    static const auto clock = std::make_shared<const SteadyClock>();
    return clock;
}

}  // namespace morvane::host_core::builder
