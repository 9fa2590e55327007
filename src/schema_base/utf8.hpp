#pragma once
// UTF-8 validation that reports where the valid prefix ends, as the CBOR reader's
// "invalid UTF-8" offset needs.

#include <cstddef>
#include <cstdint>

namespace morvane::schema_base {

// Length of the longest valid UTF-8 prefix of `p[0..n)`; equals `n` when all is valid.
std::size_t valid_utf8_prefix(const std::uint8_t* p, std::size_t n);

}  // namespace morvane::schema_base
