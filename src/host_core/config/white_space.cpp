/*
 * Strips Unicode white space from both ends of a UTF-8 string in one forward pass:
 * trim_white_space steps by the length decode gives, so a multi-byte character is kept or cut
 * whole.
 */
#include "host_core/config/white_space.hpp"

#include <cstdint>

namespace morvane::host_core::config {

namespace {

bool is_white_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Length and value of the UTF-8 sequence at `i`; an invalid byte is one non-space unit.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& c) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) {
        c = 0xFFFD;
        return 1;
    }
    // The mask drops the length bits of the first byte: for E2 80 83, 0xE2 & 0x0F is 2, and the
    // two later bytes make it 0x2003, a space.
    c = len == 1 ? b : (b & (0xFF >> (len + 1)));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the last non-space character
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t c = 0;
        const std::size_t n = decode(text, i, c);
        if (!is_white_space(c)) {
            if (!seen) begin = i;
            seen = true;
            // Moved on at each non-space character, so inner space stays: " a b " ends with begin
            // 1 and end 4.
            end = i + n;
        }
        i += n;
    }
    return seen ? std::string(text.substr(begin, end - begin)) : std::string();
}

}  // namespace morvane::host_core::config
