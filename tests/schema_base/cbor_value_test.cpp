// The value tree: a record as the tree its writer writes, and generic reading with
// canonical key order and last-wins repeated keys.

#include <gtest/gtest.h>

#include "schema_base/cbor_value.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/test_records.hpp"

namespace morvane::schema_base::testing {
namespace {

TEST(CborValue, RecordBecomesTheTreeItsWriterWrites) {
    const auto v = to_value(HashLike{{1, 200}, -1});
    ASSERT_TRUE(v.has_value());
    const auto expected = CborValue::map({
        {CborValue::text("bytes_data"),
         CborValue::array({CborValue::unsigned_integer(1), CborValue::unsigned_integer(200)})},
        {CborValue::text("hash_type"), CborValue::integer(-1)},
    });
    EXPECT_EQ(*v, expected);
    EXPECT_EQ(to_hex(*encode_value(*v)), to_hex(*to_cbor(HashLike{{1, 200}, -1})));
}

TEST(CborValue, GenericReadSortsKeysAndKeepsTheLastRepeat) {
    // {"bb": 1, 10: 2, "a": 3, -1: 4, "a": 5, 2: null} with a tag and undefined.
    const auto v = decode_value(hex("a6 62 62 62 01 0a 02 61 61 03 20 04 c1 61 61 05 02 f7"), true);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_EQ(to_hex(*encode_value(*v)), "a5 02 f6 0a 02 20 04 61 61 05 62 62 62 01");
    // Without sorting the entries stay as read.
    const auto raw = decode_value(hex("a2 61 62 01 61 61 02"), false);
    EXPECT_EQ(to_hex(*encode_value(*raw)), "a2 61 62 01 61 61 02");
    EXPECT_EQ(decode_value(hex("a1 61"), true).error().display(), "EOF while parsing a value at offset 2");
}

}  // namespace
}  // namespace morvane::schema_base::testing
