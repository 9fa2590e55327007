#pragma once
// The log target of the backup service's events.

#include <string_view>

#include "log_init/log.hpp"

namespace morvane::host_core::backup {
inline constexpr std::string_view log_target = "morvane_host_core::backup";
}  // namespace morvane::host_core::backup
