#include "native_common/base26.hpp"

#include <algorithm>
#include <vector>

namespace morvane::native_common::base26 {
namespace {

constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz";

// 26^13 is the largest power of 26 below 2^64: one division pass over 64-bit limbs
// yields 13 digits at once, instead of one digit per pass over single bytes.
constexpr std::uint64_t CHUNK_DIGITS = 13;
constexpr std::uint64_t CHUNK = 2481152873203736576ULL;  // 26^13

}  // namespace

std::string encode_slice(std::span<const std::uint8_t> bytes) {
    const std::size_t leading_zeros =
        static_cast<std::size_t>(std::find_if(bytes.begin(), bytes.end(), [](auto b) { return b != 0; }) - bytes.begin());
    const auto number = bytes.subspan(leading_zeros);

    // Big-endian 64-bit limbs, most significant first; the first limb takes the odd bytes.
    std::vector<std::uint64_t> limbs((number.size() + 7) / 8);
    const std::size_t head = number.size() % 8 == 0 ? 8 : number.size() % 8;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < limbs.size(); ++i) {
        const std::size_t take = i == 0 ? head : 8;
        std::uint64_t limb = 0;
        for (std::size_t k = 0; k < take; ++k) limb = (limb << 8) | number[pos++];
        limbs[i] = limb;
    }

    std::string reversed;  // least significant digit first
    reversed.reserve(number.size() * 17 / 10 + 2 + leading_zeros);
    std::size_t first = 0;  // index of the most significant non-zero limb
    while (first < limbs.size()) {
        unsigned __int128 remainder = 0;
        for (std::size_t i = first; i < limbs.size(); ++i) {
            const unsigned __int128 acc = (remainder << 64) | limbs[i];
            limbs[i] = static_cast<std::uint64_t>(acc / CHUNK);
            remainder = acc % CHUNK;
        }
        while (first < limbs.size() && limbs[first] == 0) ++first;
        auto chunk = static_cast<std::uint64_t>(remainder);
        // A chunk below the top carries all 13 digits (zeros included); the top chunk
        // stops at its last non-zero digit.
        for (std::uint64_t d = 0; d < CHUNK_DIGITS && (first < limbs.size() || chunk != 0); ++d) {
            reversed.push_back(ALPHABET[chunk % 26]);
            chunk /= 26;
        }
    }
    reversed.append(leading_zeros, 'a');
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

}  // namespace morvane::native_common::base26
