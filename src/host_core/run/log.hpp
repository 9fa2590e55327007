#pragma once
// The log target of the run loop's events.

#include <string_view>

namespace morvane::host_core::run {
inline constexpr std::string_view log_target = "morvane_host_core::run";
}  // namespace morvane::host_core::run
