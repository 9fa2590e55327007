// The reader's inline heads against the general reader on inputs shaped like records:
// the fuzz seeds, small random edits of them, and heads of every width and value at the
// edges of each integer type. Every read table and conformance row is held to the
// same check by the support headers; this adds the inputs no table lists.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "canonical_cbor/support/corpus.hpp"
#include "schema_base/support/reading_routes.hpp"
#include "schema_base/support/test_records.hpp"

namespace morvane::schema_base::testing {
namespace {

void check_every_test_record(const Bytes& input) {
    check_reading_routes<Sample>(input);
    check_reading_routes<Options>(input);
    check_reading_routes<Expr>(input);
    check_reading_routes<Shape>(input);
    check_reading_routes<StrictPair>(input);
}

TEST(ReadingRoutes, SeedsAndRandomEditsReadAlike) {
    const auto seeds = canonical_cbor::testing::codec_corpus();
    ASSERT_FALSE(seeds.empty());
    for (const Bytes& seed : seeds) check_every_test_record(seed);
    std::mt19937 rng(4057);
    for (int i = 0; i < 20000 && !::testing::Test::HasFailure(); ++i) {
        check_every_test_record(canonical_cbor::testing::mutated(seeds, rng));
    }
}

// Integer, float, text and boolean fields given a value in every head width, around the
// limits of their types, and in the forms the inline heads leave to the general reader.
TEST(ReadingRoutes, ScalarHeadsOfEveryWidthReadAlike) {
    // {"name": <text>, "count": <i32>, "limit": <i64>, "flag": <bool>, "ratio": <f64>} with one slot varied.
    const auto sample = [](const std::string& name, const std::string& count, const std::string& limit,
                           const std::string& flag, const std::string& ratio) {
        return hex("a5 64 6e 61 6d 65 " + name + " 65 63 6f 75 6e 74 " + count + " 65 6c 69 6d 69 74 " + limit +
                   " 64 66 6c 61 67 " + flag + " 65 72 61 74 69 6f " + ratio);
    };
    std::vector<std::string> integers;
    for (const std::uint64_t v :
         {std::uint64_t{0}, std::uint64_t{23}, std::uint64_t{24}, std::uint64_t{255}, std::uint64_t{256}, std::uint64_t{65535},
          std::uint64_t{65536}, std::uint64_t{std::numeric_limits<std::int32_t>::max()},
          std::uint64_t{std::numeric_limits<std::int32_t>::max()} + 1, std::uint64_t{std::numeric_limits<std::uint32_t>::max()},
          std::uint64_t{std::numeric_limits<std::int64_t>::max()}, std::uint64_t{std::numeric_limits<std::int64_t>::max()} + 1,
          std::numeric_limits<std::uint64_t>::max()}) {
        for (const std::uint8_t major : {0, 1}) {
            for (int width = 0; width <= 4; ++width) {
                if (width == 0 && v >= 24) continue;
                const int bytes = width == 0 ? 0 : 1 << (width - 1);
                if (bytes < 8 && v >> (8 * bytes) != 0) continue;
                Bytes head{static_cast<std::uint8_t>(major << 5 | (width == 0 ? v : 23 + width))};
                for (int i = bytes - 1; i >= 0; --i) head.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
                integers.push_back(to_hex(head));
            }
        }
    }
    integers.insert(integers.end(), {"1c", "18", "c1 05", "f6", "f7", "f9 3c 00", "60", "3b 80 00 00 00 00 00 00 00"});
    for (const auto& n : integers) {
        SCOPED_TRACE(n);
        check_reading_routes<Sample>(sample("60", n, "00", "f4", "00"));
        check_reading_routes<Sample>(sample("60", "00", n, "f4", "00"));
        check_reading_routes<Sample>(sample("60", "00", "00", "f4", n));
    }
    std::vector<std::string> others = {"f4", "f5", "f6", "f7", "c1 f5", "00", "fb 7f f8 00 00 00 00 00 01",
                                       "fb 3f f0 00 00 00 00 00", "fb 3f f0 00", "fa 3f 80 00 00", "61 c3", "62 c3 28",
                                       "62 c3 a9", "78 02 61 62", "78 05 61", "7f 61 61 ff", "42 61 62", "77"};
    for (int i = 0; i < 23; ++i) others.back() += " 61";  // the longest text with its length in the head
    for (const auto& o : others) {
        SCOPED_TRACE(o);
        check_reading_routes<Sample>(sample(o, "00", "00", "f4", "00"));
        check_reading_routes<Sample>(sample("60", "00", "00", o, "00"));
        check_reading_routes<Sample>(sample("60", "00", "00", "f4", o));
    }
}

}  // namespace
}  // namespace morvane::schema_base::testing
