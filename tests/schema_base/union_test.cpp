// Unions (unit, newtype, struct and read-only variants, second names) and text-coded
// enums: what is written and every form that is read.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "schema_base/record.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/test_records.hpp"

namespace morvane::schema_base::testing {
namespace {

// These are macros and not constants because the tables rely on the compiler joining adjacent
// literals: "a1 " CIRCLE "f9 3e 00" is one string. Each begins with the text header, 0x60 plus the
// length, so `65` stands before the five letters of `Empty`.
#define EMPTY "65 45 6d 70 74 79 "
#define CIRCLE "66 43 69 72 63 6c 65 "
#define RECT "64 52 65 63 74 "

TEST(Union, WritesTheBareNameOrAOneEntryMap) {
    struct Case {
        Shape value;
        const char* bytes;
    };
    // A variant without a payload is written as its name alone, the others as a map from the name
    // to the payload. 1.5 fits a half-precision float exactly and is written as `f9 3e 00`.
    const Case cases[] = {
        {Shape{}, EMPTY},
        {Shape{1.5}, "a1 " CIRCLE "f9 3e 00"},
        {Shape{std::string("x")}, "a1 65 4c 61 62 65 6c 61 78"},
        {Shape{Rect{1, 2}}, "a1 " RECT "a2 61 77 01 61 68 02"},
    };
    for (const auto& c : cases) {
        const auto bytes = to_cbor(c.value);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(to_hex(*bytes), to_hex(hex(c.bytes)));
    }
    const auto fn = to_cbor(Fn::Upper);
    ASSERT_TRUE(fn.has_value());
    EXPECT_EQ(to_hex(*fn), "65 55 70 70 65 72");
}

TEST(Union, ReadsEveryFormAndReportsEachFault) {
    struct Case {
        const char* input;
        std::string error;
        // A row that expects a failure leaves this out; an empty `error` is what marks a row as
        // one that must be read.
        std::optional<Shape> value = {};
    };
    // The payload forms are a map opened by exactly `a1` and an array of two, definite or
    // indefinite. Other map headers are refused even for one entry (`b8 01`), and so is a tag
    // before the map or array, while a tag before a name or index is accepted. Identifiers are a
    // name, a second name, a name as bytes, or an index. Six names are listed in the error but
    // only 0 to 4 are valid indexes, since `Round` shares the index of `Circle`. Offsets count
    // bytes: `81` and the seven bytes of `Circle` end at 8.
    const Case cases[] = {
        {EMPTY, "", Shape{}},
        {"a1 " EMPTY "f6", "", Shape{}},
        {"a1 " EMPTY "f7", "", Shape{}},
        {"82 " EMPTY "f6", "", Shape{}},
        {"a1 " EMPTY "00", "invalid type: integer `0`, expected unit"},
        {"81 " EMPTY, "array too long at offset 7"},
        {"9f " EMPTY "ff", "array too long at offset 7"},
        {"a1 " CIRCLE "f9 3e 00", "", Shape{1.5}},
        {"a1 65 52 6f 75 6e 64 01", "", Shape{1.0}},  // second name
        {"a1 46 43 69 72 63 6c 65 01", "", Shape{1.0}},  // name as bytes
        {"a1 01 01", "", Shape{1.0}},
        {"82 01 01", "", Shape{1.0}},
        {"9f 01 01 ff", "", Shape{1.0}},
        {"82 c1 01 01", "", Shape{1.0}},  // tag in front of the identifier
        {"c1 " EMPTY, "", Shape{}},       // tagged bare name
        {"a1 66 53 71 75 61 72 65 a1 64 73 69 64 65 03", "", Shape{Rect{3, 3}}},  // read-only variant
        {"82 04 81 02", "", Shape{Rect{2, 2}}},
        {"a1 " RECT "82 01 02", "", Shape{Rect{1, 2}}},
        {CIRCLE, "invalid type: unit variant, expected newtype variant"},
        {"01", "invalid type: unit variant, expected newtype variant"},
        {RECT, "invalid type: unit variant, expected struct variant"},
        {"a1 " RECT "a1 61 77 01", "missing field `h`"},
        {"a1 " RECT "81 01", "invalid length 1, expected struct variant Shape::Rect with 2 elements"},
        {"a1 " RECT "61 78", "invalid type: string \"x\", expected struct variant Shape::Rect"},
        {"a1 " RECT "f6", "invalid type: null, expected struct variant Shape::Rect"},
        {"80", "array too short at offset 1"},
        {"9f ff", "array too short at offset 1"},
        {"81 " CIRCLE, "array too short at offset 8"},
        {"9f " CIRCLE "ff", "array too short at offset 8"},
        {"83 01 01 00", "trailing data at offset 3"},
        {"9f 01 01 00 ff", "trailing data at offset 4"},
        {"9f 01 01", "EOF while parsing an array at offset 3"},
        {"a0", "invalid type: map, expected variant identifier"},
        {"a2 01 01 02 02", "invalid type: map, expected variant identifier"},
        {"bf ff", "invalid type: map, expected variant identifier"},
        {"b8 01 01 01", "invalid type: map, expected variant identifier"},
        {"c1 a1 01 01", "invalid type: map, expected variant identifier"},
        {"c1 82 01 01", "invalid type: sequence, expected variant identifier"},
        {"05", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"66 63 69 72 63 6c 65",
         "unknown variant `circle`, expected one of `Empty`, `Circle`, `Round`, `Label`, `Rect`, `Square`"},
        {"20", "invalid type: integer `-1`, expected variant identifier"},
        {"f6", "invalid type: null, expected variant identifier"},
        {"9c", "unassigned type at offset 1"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto r = from_cbor<Shape>(hex(c.input));
        if (c.error.empty()) {
            // The ASSERT must come before the dereference below, as a failed read holds no value.
            ASSERT_TRUE(r.has_value()) << r.error().display();
            if (c.value) {
                EXPECT_TRUE(*r == *c.value);
            }
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
}

// With units only, the map and array forms still need a payload, which is null. Three variants
// make 2 the last valid index, so 3 is refused.
TEST(Union, EnumOfUnitVariants) {
    EXPECT_EQ(from_cbor<Fn>(hex("63 41 62 73")).value(), Fn::Abs);
    EXPECT_EQ(from_cbor<Fn>(hex("82 01 f6")).value(), Fn::Lower);
    EXPECT_EQ(from_cbor<Fn>(hex("a1 02 f6")).value(), Fn::Upper);
    EXPECT_EQ(from_cbor<Fn>(hex("03")).error().display(), "invalid value: integer `3`, expected variant index 0 <= i < 3");
    EXPECT_EQ(from_cbor<Fn>(hex("61 78")).error().display(), "unknown variant `x`, expected one of `Abs`, `Lower`, `Upper`");
}

// Names must match exactly, in case and without extra blanks. Other text may be a decimal code
// with one optional sign and leading zeros. A number that fits 32 bits but has no name is an
// invalid value, while one that does not fit, such as 2147483648, is an unknown variant like any
// other word. Both errors repeat the text as given, so "007" keeps its zeros.
TEST(TextEnum, ReadsNameEmptyTextOrDecimalCode) {
    struct Case {
        const char* text;
        std::string error;
        // Successful rows without a value expect `Ascending`, which covers the empty text and all
        // spellings of zero; rows with an error do not use it.
        Direction value = Direction::Ascending;
    };
    const Case cases[] = {
        {"", ""},
        {"Ascending", ""},
        {"Descending", "", Direction::Descending},
        {"1", "", Direction::Descending},
        {"+1", "", Direction::Descending},
        {"01", "", Direction::Descending},
        {"0", ""},
        {"-0", ""},
        {"+0", ""},
        {"2", "Invalid enum value: 2"},
        {"-1", "Invalid enum value: -1"},
        {"007", "Invalid enum value: 007"},
        {"-2147483648", "Invalid enum value: -2147483648"},
        {"2147483647", "Invalid enum value: 2147483647"},
        {"2147483648", "Unknown variant: 2147483648"},
        {"+", "Unknown variant: +"},
        {"-", "Unknown variant: -"},
        {"++1", "Unknown variant: ++1"},
        {"1.0", "Unknown variant: 1.0"},
        {" 1", "Unknown variant:  1"},
        {"ascending", "Unknown variant: ascending"},
        {"Ascending ", "Unknown variant: Ascending "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The rows hold plain text, so the writer adds the CBOR text header that the hex tables
        // spell out.
        CborWriter w;
        w.text(c.text);
        const auto r = from_cbor<Direction>(w.take());
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << r.error().display();
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().display(), c.error);
        }
    }
    // A code is accepted only inside a text: "1" reads as `Descending` in the table, but the CBOR
    // integer 1 is refused.
    EXPECT_EQ(from_cbor<Direction>(hex("01")).error().display(), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(from_cbor<Direction>(hex("f6")).error().display(), "invalid type: null, expected a string");
    EXPECT_EQ(from_cbor<Direction>(hex("4a 44 65 73 63 65 6e 64 69 6e 67")).value(), Direction::Descending);
    // An indefinite text is joined before the lookup: the two chunks of five letters match
    // `Descending` only together.
    EXPECT_EQ(from_cbor<Direction>(hex("7f 65 44 65 73 63 65 65 6e 64 69 6e 67 ff")).value(), Direction::Descending);
    EXPECT_EQ(to_hex(*to_cbor(Direction::Descending)), "6a 44 65 73 63 65 6e 64 69 6e 67");
    // Writing needs a name from the table, so a value cast from an unlisted code fails instead of
    // being written as a number.
    EXPECT_EQ(to_cbor(static_cast<Direction>(7)).error().display(), "no name for enum code 7");
}

TEST(TextEnum, LooksUpNamesAndCodesInTheCodecTable) {
    EXPECT_EQ(as_str(Direction::Ascending), "Ascending");
    EXPECT_EQ(as_str(Direction::Descending), "Descending");
    // The lookup reports no error for an unlisted code: the caller has to test for an empty name.
    EXPECT_EQ(as_str(static_cast<Direction>(7)), "");
    EXPECT_EQ(try_direction(1), Direction::Descending);
    EXPECT_EQ(try_direction(0), Direction::Ascending);
    // The refused code comes back unchanged as the error, also for the negative limit of the type.
    for (const std::int32_t code : {2, -1, std::numeric_limits<std::int32_t>::min()}) {
        const auto r = try_direction(code);
        ASSERT_FALSE(r.has_value()) << code;
        EXPECT_EQ(r.error(), code);
    }
}

}  // namespace
}  // namespace morvane::schema_base::testing
