// The direct canonical route against the value-tree route: wherever the direct one
// answers, it answers exactly what the tree gives, and `canonical_bytes` always ends
// with the tree's result or error.

#include "canonical_cbor/from_bytes.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "schema_base/cbor_writer.hpp"
#include "canonical_cbor/support/corpus.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::canonical_cbor {
namespace {

using schema_base::testing::hex;
using schema_base::testing::to_hex;

// The last entry is a raw 9 cast to the enum instead of a named profile, so the routes have to
// agree on that value too, whatever they do with it.
constexpr CanonicalProfile PROFILES[] = {CanonicalProfile::Text, CanonicalProfile::Content, CanonicalProfile::Strict,
                                         static_cast<CanonicalProfile>(9)};

// Checks one input under every profile; returns how many profiles the direct route took.
int check_same_as_tree(const Bytes& input) {
    // Ends between 0 and 4, one for each profile in PROFILES; callers add it up to see how often
    // the direct route answered.
    int direct_count = 0;
    for (const auto profile : PROFILES) {
        SCOPED_TRACE(::testing::Message() << to_hex(input) << " under profile " << static_cast<int>(profile));
        const auto tree = canonical_bytes_by_tree(input, profile);
        const auto direct = canonical_bytes_direct(input, profile);
        // An empty direct result is no failure: the direct route may decline any input. An answer
        // where the tree reports an error is one.
        if (direct) {
            ++direct_count;
            // The streamed text is evaluated only when the check fails, so tree.error() is not
            // touched while the tree holds a value.
            EXPECT_TRUE(tree.has_value()) << "the tree refuses what the direct route wrote: " << tree.error().message;
            // EXPECT_TRUE carries on after a failure, so the value needs its own guard before it
            // is read.
            if (tree) {
                EXPECT_EQ(to_hex(*direct), to_hex(*tree));
            }
        }
        // Runs whether or not the direct route answered, so the fallback to the tree is covered as
        // well, down to an equal error. If just one side has a value, the check below has already
        // failed and neither branch applies.
        const auto chosen = canonical_bytes(input, profile);
        EXPECT_EQ(chosen.has_value(), tree.has_value());
        if (chosen && tree) {
            EXPECT_EQ(*chosen, *tree);
        } else if (!chosen && !tree) {
            EXPECT_EQ(chosen.error(), tree.error());
        }
    }
    return direct_count;
}

// Each row goes through all profiles, then its flag pins the direct route under Content. For
// example, b9 00 01 78 01 61 1a 00 00 00 05 is a one-entry map whose shortest form is a1 61 61 05.
// The last row puts a 24-byte key of "a" before a 23-byte key of "z", so sorting by letters alone
// would give the wrong order.
TEST(CanonicalBytes, DirectRouteMatchesTheTreeOnHandPickedInputs) {
    struct Case {
        const char* what;
        const char* bytes;
        bool direct_under_content;  // whether the direct route takes it under the Content profile
    } cases[] = {
        {"keys already in order", "a2 61 61 01 61 62 02", true},
        {"keys out of order, shorter first", "a3 62 61 61 03 61 62 01 61 61 02", true},
        {"null entries dropped, nulls in arrays kept", "a3 61 61 f6 61 62 82 f6 f7 61 63 f7", true},
        {"all-null map empties", "a2 61 61 f6 61 62 f6", true},
        {"nested maps sorted at every level", "a2 61 7a a2 61 79 01 61 78 02 61 61 81 a2 61 63 f6 61 62 00", true},
        {"non-shortest heads made shortest", "b9 00 01 78 01 61 1a 00 00 00 05", true},
        {"indefinite map, array, text and bytes", "bf 61 62 9f 01 ff 61 61 7f 61 78 61 79 ff 62 62 62 5f 41 01 ff ff", true},
        {"tags read through", "c1 a1 d8 20 61 61 c2 01", true},
        {"floats: -0, NaN with payload, widths", "84 f9 80 00 fb ff f8 00 00 00 00 01 23 fa 47 c3 50 00 fb 3f b9 99 99 99 99 99 9a",
         true},
        {"infinities", "82 f9 7c 00 fb ff f0 00 00 00 00 00 00", true},
        {"byte strings", "a1 61 62 43 00 01 ff", true},
        {"duplicate key", "a2 61 78 01 61 78 02", false},
        {"duplicate key with null values", "a2 61 78 f6 61 78 f6", false},
        {"integer key", "a1 01 02", false},
        {"byte string key", "a1 41 61 02", false},
        {"invalid UTF-8 text", "62 c3 28", false},
        {"trailing byte", "01 02", false},
        {"truncated map", "a2 61 61 01", false},
        {"empty input", "", false},
        {"unassigned simple value", "f8 20", false},
        {"24-byte key after 23-byte keys", "a2 78 18 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 01"
                                           " 77 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 7a 02",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes input = hex(c.bytes);
        check_same_as_tree(input);
        // False means only that the direct route returns nothing; whether canonical_bytes then
        // succeeds is the tree's decision, compared in the call above.
        EXPECT_EQ(canonical_bytes_direct(input, CanonicalProfile::Content).has_value(), c.direct_under_content);
    }
}

TEST(CanonicalBytes, StrictProfileNamesTheFirstRefusedValueInWrittenOrder) {
    // "b" (bytes) is written before "a" (a float): its error wins although "a" sorts first.
    const auto result = canonical_bytes(hex("a2 61 62 41 00 61 61 f9 3e 00"), CanonicalProfile::Strict);
    // Has to be an ASSERT, because the next check reads the error.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "byte strings are not allowed in canonical objects; carry binary material as base64 text");
}

TEST(CanonicalBytes, NestingPastTheReadersBudgetFailsLikeTheTree) {
    // 127 and 128 lie one level apart and 400 is far deeper. The test does not fix the depth at
    // which reading fails, only that the outcome is the same by either route.
    for (const std::size_t levels : {std::size_t{127}, std::size_t{128}, std::size_t{400}}) {
        SCOPED_TRACE(levels);
        Bytes deep;
        for (std::size_t i = 0; i < levels; ++i) {
            // One level is a map of one entry (a1) with the key "k" (61 6b), whose value is the
            // next level. 127 levels make 127 * 3 + 1 = 382 bytes.
            for (const auto b : {0xa1, 0x61, 0x6b}) deep.push_back(static_cast<std::uint8_t>(b));
        }
        // Gives the innermost key its value. Without it every input would be truncated and fail
        // for that reason, not for its depth.
        deep.push_back(0x00);
        check_same_as_tree(deep);
    }
}

// Random well-formed (mostly) CBOR: few distinct keys so that duplicates, nulls and
// reordering all occur; heads of every width, indefinite containers, tags, every
// float width, undefined, invalid text now and then.
class RandomCbor {
public:
    explicit RandomCbor(std::uint32_t seed) : rng_(seed) {}

    Bytes next() {
        Bytes out;
        value(out, 0);
        return out;
    }

private:
    // Gives 0 to n - 1. n must not be zero, since it is the divisor.
    std::uint32_t pick(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

    // Writes a major type and its argument, in the shortest form three times out of four.
    // Otherwise the width is drawn at random, which may still turn out to be the shortest.
    void head(Bytes& out, std::uint8_t major, std::uint64_t arg) {
        if (pick(4) != 0) {
            schema_base::append_head(out, major, arg);
            return;
        }
        // A longer head than needed.
        const int widths[] = {1, 2, 4, 8};
        // Doubles the drawn width until the argument fits: 256 with w = 1 leaves 256 >> 8 = 1, so
        // w becomes 2. Testing w < 8 first also keeps the shift below 64 bits, where it would be
        // undefined.
        int w = widths[pick(4)];
        while (w < 8 && (arg >> (8 * w)) != 0) w *= 2;
        // The low five bits 24 to 27 announce 1, 2, 4 or 8 argument bytes. Major 5 with w = 2
        // gives 0xa0 | 25 = 0xb9.
        out.push_back(static_cast<std::uint8_t>((major << 5) | (w == 1 ? 24 : w == 2 ? 25 : w == 4 ? 26 : 27)));
        for (int i = w - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(arg >> (8 * i)));
    }

    void text(Bytes& out) {
        // A short list makes equal keys likely within one map. The runs of 23 and 24 letters sit
        // on either side of the point where the length no longer fits in the first byte.
        static const char* const TEXTS[] = {"", "a", "b", "aa", "ab", "z", "\xc3\xa9", "aaaaaaaaaaaaaaaaaaaaaaa",
                                            "aaaaaaaaaaaaaaaaaaaaaaaa"};
        std::string s = TEXTS[pick(std::size(TEXTS))];
        // 0xff occurs nowhere in UTF-8, so this makes the text invalid.
        if (pick(60) == 0) s += "\xff";
        // Each byte becomes a chunk of its own, which splits the two-byte character c3 a9: neither
        // chunk is valid UTF-8 alone, though the joined text is.
        if (pick(8) == 0 && !s.empty()) {  // chunked
            out.push_back(0x7f);
            for (const char c : s) {
                head(out, 3, 1);
                out.push_back(static_cast<std::uint8_t>(c));
            }
            out.push_back(0xff);
            return;
        }
        head(out, 3, s.size());
        out.insert(out.end(), s.begin(), s.end());
    }

    // Picks one of the three widths, then a bit pattern for it. Some values occur in several
    // widths, such as infinity as 0x7c00 and 0x7ff0000000000000, so they must end up in the same
    // canonical form.
    void floating(Bytes& out) {
        const std::uint64_t bits[] = {0, 0x8000000000000000ULL, 0x3ff8000000000000ULL, 0x3fb999999999999aULL,
                                      0x40f86a0000000000ULL, 0x7ff8000000000000ULL, 0xfff8000000000123ULL,
                                      0x7ff0000000000000ULL, 0xfff0000000000000ULL, 0x0000000000000001ULL,
                                      0x7fefffffffffffffULL};
        switch (pick(3)) {
            case 0: {
                const std::uint16_t halves[] = {0x0000, 0x8000, 0x3e00, 0x7c00, 0xfc00, 0x7e00, 0x7e01, 0x0001};
                const auto h = halves[pick(std::size(halves))];
                for (const auto b : {0xf9, h >> 8, h & 0xff}) out.push_back(static_cast<std::uint8_t>(b));
                break;
            }
            case 1: {
                const std::uint32_t singles[] = {0x00000000, 0x80000000, 0x47c35000, 0x7fc00000, 0x3dcccccd};
                const auto s = singles[pick(std::size(singles))];
                out.push_back(0xfa);
                for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(s >> (8 * i)));
                break;
            }
            default: {
                const auto d = bits[pick(std::size(bits))];
                out.push_back(0xfb);
                for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(d >> (8 * i)));
            }
        }
    }

    void value(Bytes& out, int depth) {
        // From depth 5 on, only kinds 0 to 9 remain, which hold no nested values. This is what
        // ends the recursion.
        const std::uint32_t kinds = depth >= 5 ? 10 : 15;
        switch (pick(kinds)) {
            case 0: {
                // Most of these lie on the edges between head widths, such as 23 and 24 or 255 and
                // 256. With major type 1 the largest one means -2^64, which no 64-bit integer
                // holds.
                const std::uint64_t args[] = {0, 1, 23, 24, 255, 256, 65535, 65536, 0xffffffffULL, 1ULL << 32,
                                              std::numeric_limits<std::uint64_t>::max()};
                head(out, static_cast<std::uint8_t>(pick(2)), args[pick(std::size(args))]);
                break;
            }
            case 1:
            case 2: text(out); break;
            case 3: {
                const std::uint32_t n = pick(4);
                // An indefinite byte string with a single chunk, which may be empty.
                if (pick(6) == 0) {
                    out.push_back(0x5f);
                    head(out, 2, n);
                    for (std::uint32_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(rng_()));
                    out.push_back(0xff);
                    break;
                }
                head(out, 2, n);
                for (std::uint32_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(rng_()));
                break;
            }
            case 4: out.push_back(pick(2) ? 0xf5 : 0xf4); break;
            case 5:
            case 6: out.push_back(pick(4) ? 0xf6 : 0xf7); break;
            case 7:
            case 8: floating(out); break;
            case 9:
                // The same two bytes as the unassigned simple value in the hand-picked table,
                // which the direct route declines.
                if (pick(10) == 0) out.push_back(0xf8), out.push_back(0x20);  // unassigned
                else head(out, 0, pick(30));
                break;
            case 10:
            case 11: {
                const std::uint32_t n = pick(5);
                const bool indefinite = pick(5) == 0;
                if (indefinite) out.push_back(0x9f);
                else head(out, 4, n);
                // Exactly n items have to follow, since a definite head has already promised that
                // number.
                for (std::uint32_t i = 0; i < n; ++i) value(out, depth + 1);
                if (indefinite) out.push_back(0xff);
                break;
            }
            case 12:
            case 13: {
                const std::uint32_t n = pick(6);
                const bool indefinite = pick(5) == 0;
                if (indefinite) out.push_back(0xbf);
                else head(out, 5, n);
                for (std::uint32_t i = 0; i < n; ++i) {
                    if (pick(25) == 0) head(out, 0, pick(3));  // a key that is not text
                    else text(out);
                    value(out, depth + 1);
                }
                if (indefinite) out.push_back(0xff);
                break;
            }
            default:
                // A tag wraps one value and counts as a level of depth, so chains of tags are
                // bounded too.
                head(out, 6, pick(3) ? 1 : 55799);
                value(out, depth + 1);
        }
    }

    // Every choice draws from this one stream, so adding or removing a draw changes all later
    // inputs for the same seed.
    std::mt19937 rng_;
};

TEST(CanonicalBytes, DirectRouteMatchesTheTreeOnRandomValues) {
    RandomCbor gen(20261214);
    int taken = 0;
    constexpr int COUNT = 1500;
    for (int i = 0; i < COUNT; ++i) {
        taken += check_same_as_tree(gen.next());
        // Stops at the first failing input, whose bytes are in the trace, instead of repeating
        // similar failures.
        if (HasFailure()) return;
    }
    // The comparison means something only if the direct route took most inputs.
    EXPECT_GT(taken, COUNT * 4 / 2);
}

TEST(CanonicalBytes, DirectRouteMatchesTheTreeOnTheCodecCorpusAndItsMutations) {
    const std::vector<Bytes> seeds = testing::codec_corpus();
    // mutated() takes a remainder by the number of seeds, so an empty corpus must stop the test
    // here.
    ASSERT_FALSE(seeds.empty());
    std::mt19937 rng(4242);
    int taken = 0;
    for (const auto& seed : seeds) taken += check_same_as_tree(seed);
    // Directory order is unspecified, so the same random seed can edit other inputs on another
    // machine; the traced bytes are what reproduces a failure.
    for (int i = 0; i < 1000 && !HasFailure(); ++i) taken += check_same_as_tree(testing::mutated(seeds, rng));
    // Asks for just one direct answer, as edited bytes are often malformed and then declined.
    EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace morvane::canonical_cbor
