/*
 * Turns spaced hex into bytes and back, so tests can write inputs and compare outputs as readable
 * text. The text helper puts a CBOR text head before a string and returns hex as well.
 */
#include "schema_base/support/hex.hpp"

#include <stdexcept>

namespace morvane::schema_base::testing {

std::vector<std::uint8_t> hex(std::string_view spaced) {
    std::vector<std::uint8_t> out;
    // Holds the first digit of a pair, or -1 between pairs. Other characters are skipped even
    // inside a pair, so "a 1" gives the byte a1.
    int hi = -1;
    for (const char c : spaced) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string text_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // Lengths below 24 fit in the head byte, so 3 gives 63; from 24 on a length byte follows, so
    // 24 gives 78 18.
    if (text.size() < 24) {
        bytes.push_back(static_cast<std::uint8_t>(0x60 + text.size()));
    } else {
        bytes.push_back(0x78);
        bytes.push_back(static_cast<std::uint8_t>(text.size()));
    }
    bytes.insert(bytes.end(), text.begin(), text.end());
    return to_hex(bytes);
}

}  // namespace morvane::schema_base::testing
