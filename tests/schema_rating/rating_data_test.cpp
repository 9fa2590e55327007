// Ratings: golden encodings, one conformance row per record, and what sets these records
// apart: no record-level default (required integers, no short arrays) and the two
// payloads ordering `hardness` and `confidence` differently.

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_rating/rating_data.hpp"

namespace morvane::schema_rating {
namespace {

using schema_base::from_cbor;
using schema_base::to_cbor;
using schema_base::TypedValue;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::ConformanceCase;
using schema_base::testing::hex;
using schema_base::testing::text_hex;
using schema_base::testing::to_hex;

// Sets one member and leaves the rest of the TypedValue at its defaults, so a map holding just
// `string_data` must read back equal to it, as the ComplexRating reads check with "x".
TypedValue text_value(std::string text) {
    TypedValue v;
    v.string_data = std::move(text);
    return v;
}

// text_hex gives a whole CBOR text item, length header included: "rating" has six bytes, so the
// item starts with 66. The pieces can therefore be joined directly behind a map header or another
// item. Keep them above SIMPLE_123, which is built from them; constants in one file are
// initialised in order of definition.
const std::string RATING = text_hex("rating");
const std::string HARDNESS = text_hex("hardness");
const std::string CONFIDENCE = text_hex("confidence");
const std::string LABEL_RATING = text_hex("label_rating");
const std::string MODEL_POLICY = text_hex("model_policy");
const std::string RATING_TYPE = text_hex("rating_type");
// Variant names are matched by exact case: the enum reads below refuse "simple".
const std::string SIMPLE = text_hex("Simple");

// SimpleRating{1, 2, 3} in its own key order.
const std::string SIMPLE_123 = "a3" + RATING + "01" + HARDNESS + "02" + CONFIDENCE + "03";
// Absent members are still written, each as null (f6), so the map header stays a3. This is a plain
// C string, so a row that puts a literal in front of it has to wrap that literal in std::string
// first; two pointers cannot be added.
const char* const EMPTY_COMPLEX =
    "a3 6c 6c 61 62 65 6c 5f 72 61 74 69 6e 67 f6 6a 63 6f 6e 66 69 64 65 6e 63 65 f6"
    " 68 68 61 72 64 6e 65 73 73 f6";

// The 3 in each row is the record's member count, the same number the length errors below quote as
// "with 3 elements". A new member means changing both.
TEST(RatingRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<SimpleRating>{"struct SimpleRating", SimpleRating{5, -2, 300}, 3, false, false});
    // Members are set by position: label_rating, confidence, hardness. The middle one is a present
    // but empty TypedValue, which must stay distinct from an absent one.
    check_conformance(ConformanceCase<ComplexRating>{
        "struct ComplexRating", ComplexRating{text_value("a"), TypedValue{}, text_value("c")}, 3, false, false, true});
    // -1 and 24 are the first values past two CBOR short forms: -1 starts the negative integers
    // (20), and 24 no longer fits the initial byte and becomes 18 18.
    check_conformance(ConformanceCase<RatingData>{
        "struct RatingData", RatingData{-1, 24, Rating{SimpleRating{1, 2, 3}}}, 3, false, false});
}

TEST(RatingRecords, GoldenEncodings) {
    // The nested TypedValue is encoded once here and pasted into the expected bytes, so that row
    // fixes the order and framing of ComplexRating without also fixing the layout of TypedValue.
    const auto label = to_cbor(text_value("x"));
    ASSERT_TRUE(label.has_value());
    // Negative integers are stored as -1-n: -2 gives n = 1 and the byte 21, and INT_MIN gives n =
    // 2147483647, hence 3a 7f ff ff ff. 300 needs two bytes, 19 01 2c.
    struct Case {
        std::string name;
        std::vector<std::uint8_t> written;
        std::string bytes;
    } cases[] = {
        {"simple", *to_cbor(SimpleRating{5, -2, 300}),
         "a3 66 72 61 74 69 6e 67 05 68 68 61 72 64 6e 65 73 73 21 6a 63 6f 6e 66 69 64 65 6e 63 65 19 01 2c"},
        {"simple at the 32-bit limits", *to_cbor(SimpleRating{INT_MIN, INT_MAX, 0}),
         "a3" + RATING + "3a 7f ff ff ff" + HARDNESS + "1a 7f ff ff ff" + CONFIDENCE + "00"},
        {"complex, all absent", *to_cbor(ComplexRating{}), EMPTY_COMPLEX},
        {"complex keeps confidence before hardness", *to_cbor(ComplexRating{std::nullopt, text_value("x"), std::nullopt}),
         "a3" + LABEL_RATING + "f6" + CONFIDENCE + to_hex(*label) + HARDNESS + "f6"},
        {"rating data without rating", *to_cbor(RatingData{}),
         "a3 6c 6d 6f 64 65 6c 5f 70 6f 6c 69 63 79 00 6b 72 61 74 69 6e 67 5f 74 79 70 65 00 66 72 61 74 69 6e 67 f6"},
        {"rating data integers", *to_cbor(RatingData{-1, 24, std::nullopt}),
         "a3" + MODEL_POLICY + "20" + RATING_TYPE + "18 18" + RATING + "f6"},
        {"simple variant", *to_cbor(Rating{SimpleRating{1, 2, 3}}), "a1 66 53 69 6d 70 6c 65" + SIMPLE_123},
        {"complex variant", *to_cbor(Rating{ComplexRating{}}), std::string("a1 67 43 6f 6d 70 6c 65 78 ") + EMPTY_COMPLEX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected text goes through hex and back through to_hex, so spacing in a row does not
        // matter and a mismatch prints both sides in the same form.
        EXPECT_EQ(to_hex(c.written), to_hex(hex(c.bytes)));
    }
    // One byte of map header, then key plus null for each member: 1 + (13+1) + (11+1) + (9+1) =
    // 37. This guards the hand-typed constant itself.
    EXPECT_EQ(hex(EMPTY_COMPLEX).size(), 37u);
    // 1 + (13+1) + (12+1) + (7+1) = 36: both integers are written as zero and the missing rating
    // as null.
    EXPECT_EQ(to_cbor(RatingData{})->size(), 36u);

    // Every variant and member reads back as written.
    const RatingData full{INT_MIN, INT_MAX, Rating{ComplexRating{text_value("l"), text_value("c"), text_value("h")}}};
    // The round trip combines both 32-bit limits with the nested variant, whose three texts differ
    // so that swapped members would be noticed.
    const auto back = from_cbor<RatingData>(*to_cbor(full));
    // Stops the test before the result is dereferenced, and prints the decoder's own message.
    ASSERT_TRUE(back.has_value()) << back.error().display();
    EXPECT_TRUE(*back == full);
}

// Members may come by name, by index or by position, in definite or indefinite containers, and
// unknown names or indexes are skipped together with their values. When several are missing, the
// error names the first in declaration order: a map with hardness alone reports `rating`. Null
// does not stand in for a number.
TEST(RatingRecords, SimpleRatingNeedsAllThreeNumbers) {
    // Three different numbers, so a reader that mixed up hardness and confidence would fail the
    // comparison.
    const SimpleRating one_two_three{1, 2, 3};
    // Offsets count bytes from the start of the input. In 84 01 02 03 04 the three members end at
    // byte 3, so the surplus item is reported at offset 4; in the indefinite form the offset
    // reported is 5, one past the surplus item. 1a 80 00 00 00 is 2^31, one above the i32 maximum.
    check_reads<SimpleRating>({
        {"a3" + CONFIDENCE + "03" + RATING + "01" + HARDNESS + "02", one_two_three},
        {"a3 00 01 01 02 02 03", one_two_three},
        {"83 01 02 03", one_two_three},
        {"9f 01 02 03 ff", one_two_three},
        {"a5" + RATING + "01" + text_hex("extra") + "a0" + HARDNESS + "02 03 80" + CONFIDENCE + "03", one_two_three},
        {"a0", std::nullopt, "missing field `rating`"},
        {"a1" + HARDNESS + "02", std::nullopt, "missing field `rating`"},
        {"a2" + RATING + "01" + HARDNESS + "02", std::nullopt, "missing field `confidence`"},
        {"80", std::nullopt, "invalid length 0, expected struct SimpleRating with 3 elements"},
        {"82 01 02", std::nullopt, "invalid length 2, expected struct SimpleRating with 3 elements"},
        {"9f 01 02 ff", std::nullopt, "invalid length 2, expected struct SimpleRating with 3 elements"},
        {"84 01 02 03 04", std::nullopt, "trailing data at offset 4"},
        {"9f 01 02 03 04 ff", std::nullopt, "trailing data at offset 5"},
        {"a3" + RATING + "1a 80 00 00 00" + HARDNESS + "02" + CONFIDENCE + "03", std::nullopt,
         "invalid value: integer `2147483648`, expected i32"},
        {"a3" + RATING + "f6" + HARDNESS + "02" + CONFIDENCE + "03", std::nullopt, "invalid type: null, expected i32"},
        {"a1 20 00", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {text_hex("abc"), std::nullopt, "invalid type: string \"abc\", expected struct SimpleRating"},
        {"f7", std::nullopt, "invalid type: null, expected struct SimpleRating"},
    });
}

// In a map, a member that is left out or null reads as absent, yet an array must still supply all
// three positions, using f6 for gaps.
TEST(RatingRecords, ComplexRatingMapMayLeaveMembersOutButArrayMayNot) {
    // Integer keys follow declaration order, so key 01 is confidence. The a0 in 83 f6 f6 a0 is an
    // empty map and gives a present TypedValue{}, not an absent member.
    check_reads<ComplexRating>({
        {"a0", ComplexRating{}},
        {"83 f6 f6 f6", ComplexRating{}},
        {"a1" + LABEL_RATING + "f6", ComplexRating{}},
        {"a1 01 a1" + text_hex("string_data") + text_hex("x"), ComplexRating{std::nullopt, text_value("x"), std::nullopt}},
        {"83 f6 f6 a0", ComplexRating{std::nullopt, std::nullopt, TypedValue{}}},
        {"80", std::nullopt, "invalid length 0, expected struct ComplexRating with 3 elements"},
        {"82 f6 f6", std::nullopt, "invalid length 2, expected struct ComplexRating with 3 elements"},
        {"9f f6 f6 ff", std::nullopt, "invalid length 2, expected struct ComplexRating with 3 elements"},
        {"84 f6 f6 f6 f6", std::nullopt, "trailing data at offset 4"},
        {"a2" + LABEL_RATING + "f6" + LABEL_RATING + "f6", std::nullopt, "duplicate field `label_rating`"},
        {"a1" + LABEL_RATING + "05", std::nullopt, "invalid type: integer `5`, expected struct TypedValue"},
        {"05", std::nullopt, "invalid type: integer `5`, expected struct ComplexRating"},
    });
}

// A variant is a one-entry map or a two-item array holding an identifier and a payload. The
// identifier may be a text, a byte string or an index, and the two containers accept the same
// payloads.
TEST(RatingRecords, RatingReadsEveryEnumForm) {
    const Rating simple{SimpleRating{1, 2, 3}};
    // Raised for a bare name or a bare index: both variants carry a payload, so an identifier
    // alone is not a value.
    const std::string unit = "invalid type: unit variant, expected newtype variant";
    // Shared by two inputs: a map with two entries, and a valid one-entry map behind a tag (c1).
    // Tags are not looked through here.
    const std::string not_id = "invalid type: map, expected variant identifier";
    // In 81 followed by "Simple", the header takes one byte and the name seven, so the missing
    // payload is noticed at offset 8.
    check_reads<Rating>({
        {"a1" + SIMPLE + SIMPLE_123, simple},
        {"82 00" + SIMPLE_123, simple},
        {"a1 00 83 01 02 03", simple},
        {"a1 46 53 69 6d 70 6c 65 83 01 02 03", simple},  // the name as a byte string
        {"a1 01 a0", Rating{ComplexRating{}}},
        {"a1 1b 00 00 00 00 00 00 00 01 a0", Rating{ComplexRating{}}},  // an index of any width
        {"9f 01 a0 ff", Rating{ComplexRating{}}},
        {"a1" + text_hex("simple") + SIMPLE_123, std::nullopt, "unknown variant `simple`, expected `Simple` or `Complex`"},
        {"82 02 a0", std::nullopt, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {SIMPLE, std::nullopt, unit},
        {"01", std::nullopt, unit},
        {"80", std::nullopt, "array too short at offset 1"},
        {"81" + SIMPLE, std::nullopt, "array too short at offset 8"},
        {"83 01 a0 00", std::nullopt, "trailing data at offset 3"},
        {"a2 00 a0 01 a0", std::nullopt, not_id},
        {"c1 a1 01 a0", std::nullopt, not_id},
        {"a1" + SIMPLE + "a0", std::nullopt, "missing field `rating`"},  // payload errors pass through
        {"f7", std::nullopt, "invalid type: null, expected variant identifier"},
        {"20", std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
    });
}

TEST(RatingRecords, RatingDataRequiresItsIntegersAndAFullArray) {
    // Has no map header, so each row can choose a2, a3 or a4 to match the number of entries it
    // adds around these two.
    const std::string one_two = MODEL_POLICY + "01" + RATING_TYPE + "02";
    const RatingData no_rating{1, 2, std::nullopt};
    // For the optional rating, a missing key and f6 both mean absent, but f7 is refused: it goes
    // on to the enum reader, which wants a variant identifier. The array 82 01 02 fails although
    // the map with the same two members is accepted.
    check_reads<RatingData>({
        {"a2" + one_two, no_rating},
        {"a3" + one_two + RATING + "f6", no_rating},
        {"a2 00 01 01 02", no_rating},
        {"a4 03 80" + one_two + text_hex("other") + "00", no_rating},
        {"83 01 02 f6", no_rating},
        {"83 01 02 a1 00" + SIMPLE_123, RatingData{1, 2, Rating{SimpleRating{1, 2, 3}}}},
        {"a0", std::nullopt, "missing field `model_policy`"},
        {"a1" + RATING_TYPE + "02", std::nullopt, "missing field `model_policy`"},
        {"a1" + MODEL_POLICY + "01", std::nullopt, "missing field `rating_type`"},
        {"a2" + MODEL_POLICY + "f6" + RATING_TYPE + "02", std::nullopt, "invalid type: null, expected i32"},
        {"a2" + MODEL_POLICY + "1a 80 00 00 00" + RATING_TYPE + "00", std::nullopt,
         "invalid value: integer `2147483648`, expected i32"},
        {"80", std::nullopt, "invalid length 0, expected struct RatingData with 3 elements"},
        {"81 01", std::nullopt, "invalid length 1, expected struct RatingData with 3 elements"},
        {"82 01 02", std::nullopt, "invalid length 2, expected struct RatingData with 3 elements"},
        {"84 01 02 f6 04", std::nullopt, "trailing data at offset 4"},
        {"9f 01 02 f6", std::nullopt, "EOF while parsing an array at offset 4"},
        {"a4" + one_two + RATING + "f6" + RATING + "f6", std::nullopt, "duplicate field `rating`"},
        {"a3" + one_two + RATING + "f7", std::nullopt, "invalid type: null, expected variant identifier"},
        {"f7", std::nullopt, "invalid type: null, expected struct RatingData"},
    });
}

}  // namespace
}  // namespace morvane::schema_rating
