// Swaps and swap fulfillments: golden bytes, reads and conformance rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "schema_tx/finance/swap.hpp"
#include "schema_tx/support/samples.hpp"

namespace morvane::schema_tx {
namespace {

using namespace testing;

// Pins the bytes of Swap and SwapFulfillment and the looser forms their reader accepts. Absent
// optional fields are left out of the map, while the text field is written even when empty.
const std::string COUNTER_PARTY = text_hex("counter_party_address");

TEST(SwapRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<Swap>{"struct Swap", Swap{full_transfer(), schema_transaction::Transfer{}, key_at(1), "0xabc"}, 4});
    check_conformance(
        ConformanceCase<SwapFulfillment>{"struct SwapFulfillment", SwapFulfillment{hash_of(1), "tx", key_at(2)}, 3});
}

TEST(SwapRecords, GoldenEncodings) {
    // With the first transfer absent, three of four fields remain, hence `a3`.
    const Swap incoming{std::nullopt, full_transfer(), key_at(1), ""};
    EXPECT_EQ(written(Swap{}), "a1 75 63 6f 75 6e 74 65 72 5f 70 61 72 74 79 5f 61 64 64 72 65 73 73 60");
    EXPECT_EQ(written(SwapFulfillment{}), "a1 6e 65 78 74 65 72 6e 61 6c 5f 74 78 5f 69 64 60");
    // The spliced pieces lack uniform spacing, so the expected text goes through bytes and back to
    // match what written() prints.
    EXPECT_EQ(written(incoming), to_hex(hex("a3 68 69 6e 63 6f 6d 69 6e 67" + written(full_transfer()) +
                                            "6e 66 75 6c 66 69 6c 6c 6d 65 6e 74 5f 69 64" + written(key_at(1)) +
                                            COUNTER_PARTY + "60")));
    // Map head 1, name 1 + 21, empty text 1: 24.
    EXPECT_EQ(to_cbor(Swap{})->size(), 24u);
    EXPECT_EQ(to_cbor(SwapFulfillment{})->size(), 17u);
}

TEST(SwapRecords, Reads) {
    const Swap at_x{std::nullopt, std::nullopt, std::nullopt, "x"};
    // A null text reads as empty, but undefined is refused. A key may also be the field's
    // zero-based position: 3 is the fourth field, counter_party_address, and the longer encodings
    // `18 03` and `19 00 03` mean the same.
    check_reads<Swap>({
        {"a1" + COUNTER_PARTY + "f6", Swap{}},
        {"a1" + COUNTER_PARTY + "f7", std::nullopt, "invalid type: null, expected a string"},
        {"a1 03 61 78", at_x},
        {"a1 18 03 61 78", at_x},
        {"a1 19 00 03 61 78", at_x},
    });
    // An array gives the fields in order and may stop early; the third stays absent.
    check_reads<SwapFulfillment>({{"82 f6 61 78", SwapFulfillment{std::nullopt, "x", std::nullopt}}});
}

}  // namespace
}  // namespace morvane::schema_tx
