#include "host_core/backup/terminal_text.hpp"

#include <cstddef>

namespace morvane::host_core::backup {

namespace {

constexpr unsigned char ESC = 0x1B;
constexpr unsigned char BEL = 0x07;

unsigned char at(std::string_view s, std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; }

// Past a CSI's parameter and intermediate bytes and its final byte, from `i` on.
std::size_t skip_csi(std::string_view s, std::size_t i) {
    while (i < s.size() && at(s, i) >= 0x20 && at(s, i) <= 0x3F) ++i;
    if (i < s.size() && at(s, i) >= 0x40 && at(s, i) <= 0x7E) ++i;
    return i;
}

// Past a control string (OSC, DCS, ...) from `i` on: up to and with its end, BEL or the
// string terminator (ESC \ or U+009C); a string that never ends runs to the end of the text.
std::size_t skip_string(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        const unsigned char b = at(s, i);
        if (b == BEL) return i + 1;
        if (b == ESC && at(s, i + 1) == '\\') return i + 2;
        if (b == 0xC2 && at(s, i + 1) == 0x9C) return i + 2;
        ++i;
    }
    return i;
}

// Past the escape sequence whose ESC is at `i`.
std::size_t skip_escape(std::string_view s, std::size_t i) {
    const unsigned char next = at(s, i + 1);
    if (next == '[') return skip_csi(s, i + 2);
    if (next == ']' || next == 'P' || next == 'X' || next == '^' || next == '_') return skip_string(s, i + 2);
    if (next >= 0x20 && next <= 0x2F) {  // intermediate bytes, then one final byte
        i += 1;
        while (i < s.size() && at(s, i) >= 0x20 && at(s, i) <= 0x2F) ++i;
        return i < s.size() && at(s, i) < 0x80 ? i + 1 : i;
    }
    // A two-character escape; an ESC before a multi-byte character goes alone.
    return next != 0 && next < 0x80 ? i + 2 : i + 1;
}

}  // namespace

std::string strip_terminal_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char b = at(text, i);
        if (b == ESC) {
            i = skip_escape(text, i);
        } else if ((b < 0x20 && b != '\t') || b == 0x7F) {
            ++i;
        } else if (b == 0xC2 && at(text, i + 1) >= 0x80 && at(text, i + 1) <= 0x9F) {
            const unsigned char c1 = at(text, i + 1);
            i += 2;
            if (c1 == 0x9B) i = skip_csi(text, i);
            if (c1 == 0x90 || c1 == 0x9D || c1 == 0x98 || c1 == 0x9E || c1 == 0x9F) i = skip_string(text, i);
        } else {
            out += static_cast<char>(b);
            ++i;
        }
    }
    return out;
}

}  // namespace morvane::host_core::backup
