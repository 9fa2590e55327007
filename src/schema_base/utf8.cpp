/*
 * Finds where valid UTF-8 ends by skipping ASCII in eight-byte words and checking every other
 * sequence whole, so the returned length never splits a character.
 */
#include "schema_base/utf8.hpp"

#include <cstring>

namespace morvane::schema_base {

std::size_t valid_utf8_prefix(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // ASCII fast path, eight bytes at a time.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::uint8_t b0 = p[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t need;
        std::uint8_t lo = 0x80, hi = 0xbf;
        if (b0 >= 0xc2 && b0 <= 0xdf) {
            need = 1;
        } else if (b0 >= 0xe0 && b0 <= 0xef) {
            need = 2;
            // Narrower second-byte ranges refuse overlong forms (after 0xe0 and 0xf0), surrogates
            // (after 0xed) and values above U+10FFFF (after 0xf4).
            if (b0 == 0xe0) lo = 0xa0;
            if (b0 == 0xed) hi = 0x9f;
        } else if (b0 >= 0xf0 && b0 <= 0xf4) {
            need = 3;
            if (b0 == 0xf0) lo = 0x90;
            if (b0 == 0xf4) hi = 0x8f;
        } else {
            return i;
        }
        // For the bytes e2 82 with n = 2, need is 2 and 0 + 2 >= 2, so 0 is returned before p[2]
        // is read.
        if (i + need >= n) return i;  // the sequence runs past the end
        for (std::size_t k = 1; k <= need; ++k) {
            const std::uint8_t b = p[i + k];
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return i;
        }
        i += need + 1;
    }
    return n;
}

}  // namespace morvane::schema_base
