#pragma once
// Small text helpers of the builder.

#include <string_view>
#include <vector>

namespace morvane::host_core::builder {

// The entries of a ":"-separated search path, empty ones included.
std::vector<std::string_view> split_search_path(std::string_view search_path);

// The text without leading and trailing ASCII white space.
std::string_view trim_whitespace(std::string_view text);

}  // namespace morvane::host_core::builder
