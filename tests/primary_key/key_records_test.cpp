// The key records and dataset references: one conformance row each, their golden bytes
// (which optionals are written as null and which are left out) and the reading rules
// that are theirs (null as the default of plain members, only 0xF6 as null).

#include <gtest/gtest.h>

#include <limits>

#include "primary_key/codec_roots.hpp"
#include "primary_key/primary_key_id.hpp"
#include "primary_key/support/key_samples.hpp"
#include "schema_base/support/conformance.hpp"
#include "schema_base/support/golden.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::primary_key {
namespace {

using schema_base::Hash;
using schema_base::TimeData;
using schema_base::from_cbor;
using schema_base::to_cbor;
using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using schema_base::testing::hex;
using schema_base::testing::to_hex;
using schema_base::testing::written;

using testing::full_element;
using testing::HASH;
using testing::TIME;

TEST(KeyRecords, ConformToTheSharedRules) {
    // In these rows the last number equals the record's member count, so adding a member means
    // updating the number as well as the sample.
    check_conformance(ConformanceCase<PrimaryKeyId>{"struct PrimaryKeyId",
                                                    PrimaryKeyId{TransactionKeyId{TIME, HASH}, full_element()}, 2});
    check_conformance(ConformanceCase<TransactionKeyId>{"struct TransactionKeyId", TransactionKeyId{TIME, HASH}, 2});
    check_conformance(ConformanceCase<ReportedKeyId>{"struct ReportedKeyId", ReportedKeyId{TIME, "id"}, 2});
    check_conformance(ConformanceCase<RecordElementKeyId>{"struct RecordElementKeyId", full_element(), 5});
    check_conformance(
        ConformanceCase<DatasetReference>{"struct DatasetReference", DatasetReference{810, HASH, "t", -1, 2}, 5});
}

// Keys as spaced hex: "transaction_key_id", "record_element_key_id", ...
#define TKI "72 7472616e73616374696f6e5f6b65795f6964"
// The first byte is the CBOR head of a text string, 0x60 plus the length: this name has 21
// characters, hence 75. A renamed field needs a new head along with the new letters.
#define REKI "75 7265636f72645f656c656d656e745f6b65795f6964"
// Being macros, these expand to string literals, which the compiler joins with their neighbours,
// so the tables below can build one const char* from several pieces.
#define RKI "6f 7265706f727465645f6b65795f6964"
#define TXI "71 7472616e73616374696f6e5f696e646578"
// Must stay equal to the bytes of the shared sample testing::HASH, which the cases below write
// through the library.
#define HASH_1_2_3 "a2 6a 62797465735f64617461 83 01 02 03 69 686173685f74797065 01"

// Absent members follow two patterns. Both sides of PrimaryKeyId and reported_key_id are written
// as f6, while the other optionals vanish and lower the entry count in the map head.
// transaction_index, data_type and class are plain members and are written even when 0.
TEST(KeyRecords, LeaveOutOrWriteNullAsEachRecordDoes) {
    struct Case {
        const char* what;
        std::string written;
        const char* bytes;
    };
    RecordElementKeyId with_identifier;
    with_identifier.reported_key_id = ReportedKeyId{std::nullopt, "p1"};
    with_identifier.transaction_index = 7;
    // Present but empty is not the same as absent: TransactionKeyId{} gives a0 where nullopt gives
    // f6, and an empty string gives 60 where a missing one gives no entry. Merging the two would
    // change a key's bytes. Code 810 is 0x032a, too big for one byte, so the head 19 announces
    // two.
    const Case cases[] = {
        {"an empty key writes both sides as null", written(PrimaryKeyId{}), "a2 " TKI " f6 " REKI " f6"},
        {"a transaction side with only its hash leaves created_at out",
         written(PrimaryKeyId{TransactionKeyId{std::nullopt, HASH}, std::nullopt}),
         "a2 " TKI " a1 70 7472616e73616374696f6e5f68617368 " HASH_1_2_3 " " REKI " f6"},
        {"a present but empty transaction side", written(PrimaryKeyId{TransactionKeyId{}, std::nullopt}),
         "a2 " TKI " a0 " REKI " f6"},
        {"the default element side keeps reported_key_id as null", written(RecordElementKeyId{}),
         "a2 " RKI " f6 " TXI " 00"},
        {"a present but empty reported side", written(RecordElementKeyId{ReportedKeyId{}, {}, {}, 0, {}}),
         "a2 " RKI " a0 " TXI " 00"},
        {"only an identifier", written(with_identifier),
         "a2 " RKI " a1 73 7265706f727465645f6964656e746966696572 62 7031 " TXI " 07"},
        {"an empty identifier is present", written(ReportedKeyId{std::nullopt, ""}),
         "a1 73 7265706f727465645f6964656e746966696572 60"},
        {"the default dataset reference", written(DatasetReference{}), "a2 69 646174615f74797065 00 65 636c617373 00"},
        {"a kind code above 23", written(DatasetReference{810, std::nullopt, std::nullopt, std::nullopt, 0}), "a2 69 646174615f74797065 19 03 2a 65 636c617373 00"},
        {"optionals only when present",
         written(DatasetReference{3, std::nullopt, "t", -1, 2}),
         "a4 69 646174615f74797065 03 68 747970655f75726c 61 74 6e 646174615f747970655f636f6465 20 65 636c617373 02"},
        {"an empty type URL is present", written(DatasetReference{0, std::nullopt, "", std::nullopt, 0}),
         "a3 69 646174615f74797065 00 68 747970655f75726c 60 65 636c617373 00"},
    };
    // Sending the spaced text through hex and to_hex brings it to the form `written` returns, so
    // the grouping in the table is free.
    for (const auto& c : cases) EXPECT_EQ(c.written, to_hex(hex(c.bytes))) << c.what;
    // 1 for the map head, 19 and 22 for the two names with their heads, and 1 for each null: 44.
    EXPECT_EQ(to_cbor(PrimaryKeyId{})->size(), 44u);
    // The first null gives way to a map of one entry: 43 + 1 for its head + 17 for the name + 27
    // for the hash record = 88.
    EXPECT_EQ(to_cbor(PrimaryKeyId{TransactionKeyId{std::nullopt, HASH}, std::nullopt})->size(), 88u);
    // 1 for the map head, 16 + 1 for reported_key_id and its null, 18 + 1 for transaction_index
    // and its zero.
    EXPECT_EQ(to_cbor(RecordElementKeyId{})->size(), 37u);
    EXPECT_EQ(to_cbor(DatasetReference{})->size(), 19u);
}

TEST(KeyRecords, TransactionIndexTakesTheShortestHead) {
    struct Case {
        std::int64_t index;
        const char* value;
    };
    // 24 is the first value that no longer fits in the head byte, and 2^32 the first that needs
    // eight bytes after it. CBOR stores a negative n as -1 - n, so -1 becomes 20 and the minimum
    // becomes 2^63 - 1 behind 3b, without overflow.
    const Case cases[] = {
        {-1, "20"},
        {24, "18 18"},
        {std::int64_t{1} << 32, "1b 00 00 00 01 00 00 00 00"},
        {std::numeric_limits<std::int64_t>::min(), "3b 7f ff ff ff ff ff ff ff"},
    };
    for (const auto& c : cases) {
        RecordElementKeyId element;
        element.transaction_index = c.index;
        EXPECT_EQ(written(element), to_hex(hex(std::string("a2 " RKI " f6 " TXI " ") + c.value))) << c.index;
        EXPECT_EQ(from_cbor<RecordElementKeyId>(*to_cbor(element)), element);
    }
}

TEST(KeyRecords, NullReadsAsTheDefaultButUndefinedAndTaggedNullDoNot) {
    struct Case {
        const char* what;
        const char* input;
        PrimaryKeyId expected;
    };
    const RecordElementKeyId defaults;
    RecordElementKeyId indexed = defaults;
    indexed.transaction_index = 3;
    // Members may be named by number or by text, or listed in order in an array: 01 is the element
    // side, and 85 opens its five members. An unknown key is skipped with its whole value, so 09
    // takes 82 01 02 with it and nothing is left over. Names compare with letter case, which makes
    // "Address" just another unknown key.
    const Case cases[] = {
        {"null transaction_index is 0", "a1 01 a1 " TXI " f6", PrimaryKeyId{std::nullopt, defaults}},
        {"null for every element member", "a1 01 85 f6 f6 f6 f6 f6", PrimaryKeyId{std::nullopt, defaults}},
        {"integer and text keys mixed, unknown key skipped", "a1 01 a3 00 f6 " TXI " 03 09 82 01 02",
         PrimaryKeyId{std::nullopt, indexed}},
        {"null members of the transaction side", "a1 00 a2 00 f6 01 f6", PrimaryKeyId{TransactionKeyId{}, std::nullopt}},
        {"an empty reported side stays present", "a1 01 a1 00 a0",
         PrimaryKeyId{std::nullopt, RecordElementKeyId{ReportedKeyId{}, {}, {}, 0, {}}}},
        {"\"Address\" is not `address`", "a1 01 a1 67 41646472657373 a0", PrimaryKeyId{std::nullopt, defaults}},
    };
    for (const auto& c : cases) {
        const auto r = from_cbor<PrimaryKeyId>(hex(c.input));
        // ASSERT leaves the test before *r is used on a failed read.
        ASSERT_TRUE(r) << c.what << ": " << r.error().display();
        EXPECT_EQ(*r, c.expected) << c.what;
    }

    struct Failure {
        const char* what;
        std::string error;
        const char* expected;
    };
    // Generic because each record type has its own result type. A read that wrongly succeeds
    // yields "(read)" and shows up as a text mismatch, where calling error() on a success would
    // not be valid.
    const auto error = [](auto result) { return result ? std::string("(read)") : result.error().display(); };
    // Only a bare f6 gets the default. f7 and a tagged f6 go on to the member's own reader, which
    // refuses them, although the message calls them null too. A null still counts as having given
    // the member: the second `class` is a duplicate even though the first brought no value.
    const Failure failures[] = {
        {"undefined transaction_index", error(from_cbor<RecordElementKeyId>(hex("a1 03 f7"))),
         "invalid type: null, expected i64"},
        {"undefined transaction side", error(from_cbor<PrimaryKeyId>(hex("a1 00 f7"))),
         "invalid type: null, expected struct TransactionKeyId"},
        {"tagged null transaction side", error(from_cbor<PrimaryKeyId>(hex("a1 00 c1 f6"))),
         "invalid type: null, expected struct TransactionKeyId"},
        {"undefined data_type", error(from_cbor<DatasetReference>(hex("a1 00 f7"))), "invalid type: null, expected i32"},
        {"data_type above i32", error(from_cbor<DatasetReference>(hex("a1 00 1b 00 00 00 01 00 00 00 00"))),
         "invalid value: integer `4294967296`, expected i32"},
        {"a key in place of the root", error(from_cbor<PrimaryKeyId>(hex("f6"))),
         "invalid type: null, expected struct PrimaryKeyId"},
        {"null class given twice", error(from_cbor<DatasetReference>(hex("a2 65 636c617373 f6 65 636c617373 01"))),
         "duplicate field `class`"},
    };
    for (const auto& f : failures) EXPECT_EQ(f.error, f.expected) << f.what;

    // Keys 0 to 4 cover the five members, and a null for each must give the same record as leaving
    // them out.
    const auto nulls = from_cbor<DatasetReference>(hex("a5 00 f6 01 f6 02 f6 03 f6 04 f6"));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, DatasetReference{});
    // An array of one item: 810 (19 03 2a) goes to the first member, and the four missing at the
    // end are accepted.
    const auto listed = from_cbor<DatasetReference>(hex("81 19 03 2a"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->data_type, 810);
}

TEST(KeyRecords, TheLibraryRootsAreDatasetReferenceThenPrimaryKeyId) {
    ASSERT_EQ(CBOR_CODEC_ROOTS.size(), 2u);
    const DatasetReference dataset{810, std::nullopt, "u", std::nullopt, 1};
    // Both entries have one element type yet take pointers to different records, so the index
    // alone picks the codec: 0 goes with DatasetReference and 1 with PrimaryKeyId. Reordering the
    // list would pair records with the wrong codec.
    const auto dataset_bytes = CBOR_CODEC_ROOTS[0].to_cbor(&dataset);
    ASSERT_TRUE(dataset_bytes);
    EXPECT_EQ(*dataset_bytes, *to_cbor(dataset));
    DatasetReference dataset_back;
    ASSERT_TRUE(CBOR_CODEC_ROOTS[0].from_cbor(*dataset_bytes, &dataset_back));
    EXPECT_EQ(dataset_back, dataset);

    const PrimaryKeyId key{TransactionKeyId{TIME, std::nullopt}, full_element()};
    const auto key_bytes = CBOR_CODEC_ROOTS[1].to_cbor(&key);
    ASSERT_TRUE(key_bytes);
    PrimaryKeyId key_back;
    ASSERT_TRUE(CBOR_CODEC_ROOTS[1].from_cbor(*key_bytes, &key_back));
    EXPECT_EQ(key_back, key);
    auto longer = *key_bytes;
    // One spare byte after a complete key must make the read fail: a root has to use up its whole
    // input.
    longer.push_back(0);
    EXPECT_FALSE(CBOR_CODEC_ROOTS[1].from_cbor(longer, &key_back));
}

}  // namespace
}  // namespace morvane::primary_key
