#pragma once
// Spaced hex for golden bytes in tests: hex("a2 61 61 01") and back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::schema_base::testing {

std::vector<std::uint8_t> hex(std::string_view spaced);
std::string to_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace morvane::schema_base::testing
