#pragma once
// The log target of the Docker road's events.

#include <string_view>

namespace morvane::host_core::docker {
inline constexpr std::string_view log_target = "morvane_host_core::docker";
}  // namespace morvane::host_core::docker
