/*
 * Checks `encode_slice`, which reads bytes as one big-endian number and writes it in base 26, with
 * the letters a to z for 0 to 25 and an extra `a` for each leading zero byte. Fixed pairs pin the
 * format, and random inputs are compared with `schoolbook`.
 */
#include "native_common/base26.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace morvane::native_common::base26 {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The straightforward digit-by-digit conversion, kept as the reference the fast one
// must match exactly.
std::string schoolbook(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> digits;  // least significant first
    std::size_t zeros = 0;
    bool leading = true;
    for (std::uint8_t byte : input) {
        if (leading && byte == 0) {
            ++zeros;
        } else {
            leading = false;
        }
        // Taking in a byte means number * 256 + byte, worked from the lowest digit up. For 01 00
        // the digit 1 becomes 256 % 26 = 22 with 9 carried, which reads `jw`. A digit of 25 and a
        // carry of 255 give 6655, whose quotient is again 255, so the carry never outgrows a byte.
        unsigned carry = byte;
        for (auto& d : digits) {
            const unsigned t = d * 256u + carry;
            d = static_cast<std::uint8_t>(t % 26);
            carry = t / 26;
        }
        while (carry != 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 26));
            carry /= 26;
        }
    }
    // Digits are stored lowest first, so zeros added at the end come out in front: 00 FF gives 21,
    // 9, 0 and reads `ajv`.
    digits.insert(digits.end(), zeros, 0);
    std::string out;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(static_cast<char>('a' + *it));
    return out;
}

TEST(Base26, RendersTheKnownValues) {
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {{}, ""},
        {bytes({0x00}), "a"},
        {bytes({0x00, 0x00}), "aa"},
        {bytes({0x01}), "b"},
        {bytes({0x19}), "z"},
        {bytes({0x1A}), "ba"},
        {bytes({0xFF}), "jv"},
        {bytes({0x01, 0x00}), "jw"},
        {bytes({0x00, 0xFF}), "ajv"},
        {bytes({0x68, 0x69}), "bnob"},
        {bytes({0x00, 0x01, 0x00}), "ajw"},  // the zero after 01 is part of the number
    };
    for (const auto& [input, text] : cases) {
        EXPECT_EQ(encode_slice(input), text);
    }
}

TEST(Base26, DigitCountsAroundTheInlineBufferEdge) {
    // 58 bytes are 464 bits, at about 4.7 bits a letter 99 letters; 59 bytes need 101, so a run of
    // FF bytes skips 100.
    EXPECT_EQ(encode_slice(std::vector<std::uint8_t>(58, 0xFF)).size(), 99u);
    EXPECT_EQ(encode_slice(std::vector<std::uint8_t>(59, 0xFF)).size(), 101u);
    EXPECT_EQ(encode_slice(std::vector<std::uint8_t>(5, 0x00)), "aaaaa");
}

TEST(Base26, MatchesTheSchoolbookMethodOnRandomInputs) {
    std::mt19937 rng(26);
    for (int round = 0; round < 400; ++round) {
        std::vector<std::uint8_t> input(rng() % 300);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        // Random bytes seldom start with zero, so every third round clears up to four leading
        // ones, or fewer if the input is shorter.
        if (!input.empty() && round % 3 == 0) std::fill_n(input.begin(), std::min<std::size_t>(input.size(), rng() % 5), 0);
        const auto text = encode_slice(input);
        ASSERT_EQ(text, schoolbook(input)) << "length " << input.size();
        ASSERT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; }));
    }
}

}  // namespace
}  // namespace morvane::native_common::base26
