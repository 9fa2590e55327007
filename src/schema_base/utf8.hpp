#pragma once
// UTF-8 validation that reports where the valid prefix ends, as the CBOR reader's
// "invalid UTF-8" offset needs, and the all-ASCII check that lets the common text skip it.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morvane::schema_base {

// Length of the longest valid UTF-8 prefix of `p[0..n)`; equals `n` when all is valid.
std::size_t valid_utf8_prefix(const std::uint8_t* p, std::size_t n);

// Whether every byte of `p[0..n)` is below 0x80, a word at a time and without a call:
// the short texts of records (names, labels, identifiers) are nearly always ASCII.
inline bool all_ascii(const std::uint8_t* p, std::size_t n) {
    const auto load64 = [](const std::uint8_t* at) {
        std::uint64_t w;
        std::memcpy(&w, at, 8);
        return w;
    };
    const auto load32 = [](const std::uint8_t* at) {
        std::uint32_t w;
        std::memcpy(&w, at, 4);
        return w;
    };
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) seen |= load64(p + i);
    if (const std::size_t rest = n - i; rest >= 4) {
        seen |= load32(p + i) | load32(p + n - 4);
    } else if (rest != 0) {
        seen |= p[i] | p[i + rest / 2] | p[n - 1];
    }
    return (seen & 0x8080808080808080ULL) == 0;
}

// Whether `p[0..n)` is valid UTF-8.
inline bool valid_utf8(const std::uint8_t* p, std::size_t n) { return all_ascii(p, n) || valid_utf8_prefix(p, n) == n; }

}  // namespace morvane::schema_base
