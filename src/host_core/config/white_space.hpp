#pragma once
// Trimming by the Unicode White_Space property, as the name and key rules need.

#include <string>
#include <string_view>

namespace morvane::host_core::config {

// `text` (UTF-8) without leading and trailing Unicode white space.
std::string trim_white_space(std::string_view text);

}  // namespace morvane::host_core::config
