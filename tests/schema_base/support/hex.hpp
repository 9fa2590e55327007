#pragma once
// Spaced hex for golden bytes in tests: hex("a2 61 61 01") and back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::schema_base::testing {

std::vector<std::uint8_t> hex(std::string_view spaced);
std::string to_hex(const std::vector<std::uint8_t>& bytes);
// A CBOR text item as spaced hex, for building inputs: text_hex("state") is "65 73 74 61 74 65".
std::string text_hex(std::string_view text);

}  // namespace morvane::schema_base::testing
