/*
 * Trims Unicode white space from a UTF-8 text, decoding one code point at a time from the start
 * and then backwards from the end. Malformed bytes count as text, so trimming stops at them. The
 * result is a view into the caller's text, which must outlive it.
 */
#include "host_core/backup/white_space.hpp"

#include <cstdint>
#include <optional>
#include <utility>

namespace morvane::host_core::backup {

namespace {

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at `i` and its length in bytes; nullopt for a malformed sequence.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont >> 6) != 0x2) return std::nullopt;
        c = (c << 6) | (cont & 0x3F);
    }
    return std::pair{c, len};
}

// Length of the white-space character ending just before `end`, or 0.
std::size_t white_before(std::string_view s, std::size_t end) {
    // Three bytes suffice, as the white space above takes no more. A try that starts inside a
    // character fails to decode: for U+00A0 (C2 A0), length 1 fails and length 2 matches.
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        auto decoded = decode_at(s, end - len);
        if (decoded && decoded->second == len) return is_white(decoded->first) ? len : 0;
    }
    return 0;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto decoded = decode_at(text, begin);
        if (!decoded || !is_white(decoded->first)) break;
        begin += decoded->second;
    }
    std::size_t end = text.size();
    // For a text of white space alone `begin` is already at the end, which leaves an empty view.
    while (end > begin) {
        const std::size_t len = white_before(text, end);
        if (len == 0) break;
        end -= len;
    }
    return text.substr(begin, end - begin);
}

}  // namespace morvane::host_core::backup
