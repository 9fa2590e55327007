// Order matches with their two order keys, and fulfillments: golden bytes, reads and
// conformance rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "schema_tx/finance/order_fulfillment.hpp"
#include "schema_tx/finance/order_match.hpp"
#include "schema_tx/support/samples.hpp"

namespace morvane::schema_tx {
namespace {

using namespace testing;

// Checks the CBOR form of order matches, their maker and taker keys, and fulfillments. The write
// cases show which fields survive when unset: maker and taker as null, the type codes as 0, while
// the optional ids vanish. They also step a type code across the points where its encoding grows.
// The read cases cover nulls and arrays that are shorter or longer than the record.
const std::string MATCH_TYPE = text_hex("match_type");
const std::string FULFILLMENT_TYPE = text_hex("fulfillment_type");

TEST(OrderMatchRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<OrderKey>{"struct OrderKey", OrderKey{key_at(1), key_at(2), 3}, 3});
    // The two keys differ on purpose, so a mix-up of maker and taker would change the record.
    check_conformance(ConformanceCase<BookOrderMatch>{
        "struct BookOrderMatch", BookOrderMatch{OrderKey{key_at(1), std::nullopt, -1}, OrderKey{}}, 2});
    check_conformance(
        ConformanceCase<Fulfillment>{"struct Fulfillment", Fulfillment{key_at(1), key_at(2), key_at(3), 4}, 4});
}

TEST(OrderMatchRecords, GoldenEncodings) {
    // CBOR stores a negative n as -1 - n, so -1 becomes 20. Values up to 23 fit in the first byte
    // (17 hex), 24 needs one more (18 18), and 256 needs two (19 01 00).
    check_goldens({
        {"default match", written(BookOrderMatch{}), "a2 65 6d 61 6b 65 72 f6 65 74 61 6b 65 72 f6"},
        {"default key", written(OrderKey{}), "a1 6a 6d 61 74 63 68 5f 74 79 70 65 00"},
        {"match type -1", written(OrderKey{std::nullopt, std::nullopt, -1}), "a1" + MATCH_TYPE + "20"},
        {"match type 23", written(OrderKey{std::nullopt, std::nullopt, 23}), "a1" + MATCH_TYPE + "17"},
        {"match type 24", written(OrderKey{std::nullopt, std::nullopt, 24}), "a1" + MATCH_TYPE + "18 18"},
        {"match type 256", written(OrderKey{std::nullopt, std::nullopt, 256}), "a1" + MATCH_TYPE + "19 01 00"},
        {"key with only an escrow", written(OrderKey{std::nullopt, key_at(1), 0}),
         "a2" + text_hex("escrow_id") + written(key_at(1)) + MATCH_TYPE + "00"},
        {"default fulfillment", written(Fulfillment{}), "a1 70 66 75 6c 66 69 6c 6c 6d 65 6e 74 5f 74 79 70 65 00"},
        {"only an external fulfillment", written(Fulfillment{std::nullopt, std::nullopt, key_at(1), 0}),
         "a2 77 65 78 74 65 72 6e 61 6c 5f 66 75 6c 66 69 6c 6c 6d 65 6e 74 5f 69 64" + written(key_at(1)) +
             FULFILLMENT_TYPE + "00"},
    });
    EXPECT_EQ(to_cbor(BookOrderMatch{})->size(), 15u);
    // The map header, an 11-byte key and the zero code, which is written although it is the
    // default.
    EXPECT_EQ(to_cbor(OrderKey{})->size(), 13u);
    EXPECT_EQ(to_cbor(Fulfillment{})->size(), 19u);
}

TEST(OrderMatchRecords, Reads) {
    // A match has two fields, so the header and two nulls take offsets 0 to 2 and the third
    // element is trailing data at 3.
    check_reads<BookOrderMatch>({
        {"a1" + text_hex("maker") + "f7", std::nullopt, "invalid type: null, expected struct OrderKey"},
        {"81 f6", BookOrderMatch{}},
        {"83 f6 f6 f6", std::nullopt, "trailing data at offset 3"},
    });
    // A null type code reads as 0 here instead of failing, and a two-element array leaves the code
    // at its default.
    check_reads<Fulfillment>({
        {"82 f6 f6", Fulfillment{}},
        {"a2" + text_hex("match_id") + "f6" + FULFILLMENT_TYPE + "f6", Fulfillment{}},
    });
}

}  // namespace
}  // namespace morvane::schema_tx
