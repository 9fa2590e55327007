// Limit strategies, limit prices, liquidity curves and buckets: golden bytes, reads, and
// the conformance rows of the records and of the price union.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "schema_tx/finance/limit_strategy.hpp"
#include "schema_tx/support/samples.hpp"

namespace morvane::schema_tx {
namespace {

using namespace testing;

// Checks the CBOR form of limit strategies and the prices, curves and buckets nested in them. A
// strategy holds an optional price, which is a union of a bucket or a curve, and a curve holds a
// list of buckets. The write tests cover absent and empty values and list lengths around a header
// boundary; the read tests cover null, wrong types, surplus elements and input that ends early.
const std::string LIMIT_PRICE = text_hex("limit_price");
const std::string BUCKETS = text_hex("buckets");

// Each item gets a leading space, so the result can follow a list header directly; zero times
// gives an empty string.
std::string repeated(const char* item, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += std::string(" ") + item;
    return out;
}

TEST(LimitStrategyRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<LimitStrategy>{"struct LimitStrategy", LimitStrategy{LimitPrice{full_curve()}}, 1});
    check_conformance(ConformanceCase<LiquidityCurve>{"struct LiquidityCurve", full_curve(), 1});
    check_conformance(ConformanceCase<LiquidityBucket>{"struct LiquidityBucket", full_bucket(), 3});
    // The middle string is the variant name that tags the value on the wire. Changing it would
    // break reading of existing data.
    check_union_conformance<LimitPrice>({
        {LimitPrice{full_bucket()}, "LimitPriceBucket", "struct LiquidityBucket"},
        {LimitPrice{full_curve()}, "PriceLiquidityCurve", "struct LiquidityCurve"},
    });
}

TEST(LimitStrategyRecords, GoldenEncodings) {
    // A list of 23 still fits its count in the header byte, 80 + 17 hex = 97. At 24 the count
    // moves to a byte of its own, 98 18.
    const LiquidityCurve curve_23{std::vector<LiquidityBucket>(23)};
    const LiquidityCurve curve_24{std::vector<LiquidityBucket>(24)};
    check_goldens({
        {"strategy without price", written(LimitStrategy{}), "a1 6b 6c 69 6d 69 74 5f 70 72 69 63 65 f6"},
        {"price: curve without buckets", written(LimitStrategy{LimitPrice{LiquidityCurve{}}}),
         "a1" + LIMIT_PRICE + "a1 73 50 72 69 63 65 4c 69 71 75 69 64 69 74 79 43 75 72 76 65 a0"},
        {"default bucket", written(LiquidityBucket{}), "a0"},
        {"23 buckets", written(curve_23), "a1" + BUCKETS + "97" + repeated("a0", 23)},
        {"24 buckets", written(curve_24), "a1" + BUCKETS + "98 18" + repeated("a0", 24)},
    });
    EXPECT_EQ(to_cbor(LimitStrategy{})->size(), 14u);
    // The outer header and key take 13 bytes, the one-entry union map 1, its 19-character tag 20,
    // and the empty curve 1.
    EXPECT_EQ(to_cbor(LimitStrategy{LimitPrice{LiquidityCurve{}}})->size(), 35u);

    // An indefinite list reads as the list and is written back definite.
    const auto indefinite = from_cbor<LiquidityCurve>(hex("a1" + BUCKETS + "9f a0 a0 ff"));
    // Stops the test before the result is dereferenced, and prints the reader's message.
    ASSERT_TRUE(indefinite.has_value()) << indefinite.error().display();
    EXPECT_EQ(written(*indefinite), to_hex(hex("a1" + BUCKETS + "82 a0 a0")));
}

TEST(LimitStrategyRecords, Reads) {
    // A union may also come as an array of tag and value. The header and the 17-byte tag fill
    // offsets 0 to 17 and the bucket sits at 18, so the surplus third element is reported at 19.
    check_reads<LimitPrice>({
        {"83 70 4c 69 6d 69 74 50 72 69 63 65 42 75 63 6b 65 74 a0 f6", std::nullopt, "trailing data at offset 19"},
    });
    check_reads<LimitStrategy>({{"81 f6", LimitStrategy{}}});
    // Null in place of the whole list means no buckets, but null as an element is refused because
    // a bucket in a list is not optional.
    check_reads<LiquidityCurve>({
        {"a1" + BUCKETS + "f6", LiquidityCurve{}},
        {"81 f6", LiquidityCurve{}},
        {"a1" + BUCKETS + "81 f6", std::nullopt, "invalid type: null, expected struct LiquidityBucket"},
        {"a1" + BUCKETS + "f7", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + BUCKETS + "a0", std::nullopt, "invalid type: map, expected a sequence"},
        // A forged count of 1 000 000 with two buckets behind it: the list reserves at most
        // 1 MiB ahead and fails where the input ends.
        {"a1" + BUCKETS + "9a 00 0f 42 40 a0 a0", std::nullopt, "EOF while parsing a value at offset 16"},
    });
}

}  // namespace
}  // namespace morvane::schema_tx
