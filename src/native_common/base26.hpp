#pragma once
// Base-26 text: a byte string as lower-case letters only, for names and identifiers
// that allow nothing else. The bytes are read as one big-endian number written in
// base 26 ("a" = 0 … "z" = 25), with one extra "a" in front per leading zero byte.
// There is no decoder.

#include <cstdint>
#include <span>
#include <string>

namespace morvane::native_common::base26 {

std::string encode_slice(std::span<const std::uint8_t> bytes);

}  // namespace morvane::native_common::base26
