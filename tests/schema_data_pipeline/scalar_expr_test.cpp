// Scalar expressions: the expression union with its literals, function names, operator
// and cast-type names, and the struct-variant payloads, in every form that is written
// and read.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/scalar_expr.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline::scalar {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::hex;
using schema_base::testing::text_hex;
using namespace testing;

// A text item as spaced hex, for composing inputs.
std::string t(std::string_view text) { return text_hex(text); }

// `Column` of no names by index: the smallest expression, a1 00 80.
const std::string E = "a1 00 80";
// A one-entry map from Literal to the bare text Null, 14 bytes long. Null has no payload, so the
// literal opens a single nesting level, which the depth test at the end of the file counts on.
const std::string NULL_LITERAL = "a1 67 4c 69 74 65 72 61 6c 64 4e 75 6c 6c";

// The helpers pick the alternative by its index, not by the payload type, because some payload
// types occur more than once: Not and Negate both hold a boxed expression.
ScalarExpr column(std::vector<std::string> names) {
    return ScalarExpr{std::in_place_index<ScalarExpr::Column>, std::move(names)};
}
ScalarExpr literal(ScalarLiteral l) { return ScalarExpr{std::in_place_index<ScalarExpr::Literal>, std::move(l)}; }
// A default literal is the Null one, as the literal table below confirms with its first row.
ScalarExpr null_literal() { return literal(ScalarLiteral{}); }
// Serves the variants whose payload is a single expression, Not and Negate. The Box is needed
// because an expression cannot contain itself by value.
template <std::size_t I>
ScalarExpr wrap(ScalarExpr inner) {
    return ScalarExpr{std::in_place_index<I>, Box<ScalarExpr>(std::move(inner))};
}
ScalarExpr int_literal(std::int64_t v) { return literal(ScalarLiteral{std::in_place_index<ScalarLiteral::Int64>, v}); }
// No operand, no branches and no fallback. Many rows below use it as the expected result, because
// such a Case can be read from nothing more than an empty branch list.
ScalarExpr empty_case() { return ScalarExpr{std::in_place_index<ScalarExpr::Case>, CaseExpr{}}; }
// Both patterns are columns of no names and both flags are false, so values made here differ only
// in their escape character.
ScalarExpr like(std::optional<char32_t> escape) {
    return ScalarExpr{std::in_place_index<ScalarExpr::Like>, LikeExpr{column({}), column({}), false, false, escape}};
}

// Every variant, nested: a function call whose arguments hold the other eleven.
ScalarExpr every_variant() {
    using L = ScalarLiteral;
    // Case with all its parts present. Literals of all six kinds occur somewhere in the finished
    // tree: Int64, Utf8, Binary and Null here, Float64Bits and Bool in the arguments below.
    CaseExpr c;
    c.operand = Box<ScalarExpr>(column({"k"}));
    // The bytes 0, 24 and 255 cover both integer widths a byte list can produce, one byte for 0
    // and two for the others.
    c.branches = {{int_literal(1), literal(L{std::in_place_index<L::Utf8>, "one"})},
                  {int_literal(2), literal(L{std::in_place_index<L::Binary>, std::vector<std::uint8_t>{0, 24, 255}})}};
    // A fallback that is a Null literal is not the same as no fallback: it is written as an
    // expression, while an absent one is written as f6.
    c.otherwise = Box<ScalarExpr>(null_literal());
    // Literal has no entry of its own in this list because it already appears inside several
    // others. The numbers are extremes on purpose, such as the lowest i64 under Negate and the
    // bits of -0.0, whose sign a comparison of doubles would not notice.
    std::vector<ScalarExpr> args = {
        column({"t", "a"}),
        ScalarExpr{std::in_place_index<ScalarExpr::Binary>,
                   BinaryExpr{BinaryOperator::BinaryGte, column({"a"}),
                              literal(L{std::in_place_index<L::Float64Bits>, std::bit_cast<std::uint64_t>(-0.0)})}},
        wrap<ScalarExpr::Not>(literal(L{std::in_place_index<L::Bool>, true})),
        wrap<ScalarExpr::Negate>(int_literal(std::numeric_limits<std::int64_t>::min())),
        ScalarExpr{std::in_place_index<ScalarExpr::IsNull>, IsNullExpr{column({"b"}), true}},
        ScalarExpr{std::in_place_index<ScalarExpr::Case>, c},
        ScalarExpr{std::in_place_index<ScalarExpr::InList>,
                   InListExpr{column({"c"}), {int_literal(1), wrap<ScalarExpr::Not>(null_literal())}, true}},
        ScalarExpr{std::in_place_index<ScalarExpr::Between>,
                   BetweenExpr{column({"d"}), int_literal(-1), int_literal(1), false}},
        like(U'\U0001F600'),
        ScalarExpr{std::in_place_index<ScalarExpr::Cast>, CastExpr{column({"e"}), CastType::CastDecimal}},
        ScalarExpr{std::in_place_index<ScalarExpr::Function>, FunctionExpr{ScalarFunction::Abs, {column({"f"})}}},
    };
    return ScalarExpr{std::in_place_index<ScalarExpr::Function>, FunctionExpr{ScalarFunction::StringConcat, args}};
}

TEST(ScalarExpr, CaseBranchConformsToTheSharedRules) {
    // Both members of a branch, `when` and `then`, are required when reading; the Case rows
    // further down show the error for each one missing.
    check_conformance(ConformanceCase<CaseBranch>{"struct CaseBranch", CaseBranch{column({"a"}), int_literal(7)}, 2,
                                                  false, false});
}

TEST(ScalarExpr, AFullyPopulatedExpressionRoundTrips) {
    const ScalarExpr e = every_variant();
    const auto bytes = schema_base::to_cbor(e);
    // The ASSERT stops the test on failure, so the dereference that follows cannot touch a result
    // that holds an error.
    ASSERT_TRUE(bytes) << bytes.error().display();
    const auto back = schema_base::from_cbor<ScalarExpr>(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, e);
    // Writing the value again must give the same bytes. That also catches a difference in encoding
    // that equality of the two trees would not show.
    EXPECT_EQ(written(*back), schema_base::testing::to_hex(*bytes));
}

// The two arrays are matched by position, so a variant added to one needs its row at the same
// place in the other. They follow the order of the union, which is also the order of the variant
// indexes.
TEST(ScalarExpr, EachVariantWritesItsHeadAndReadsBack) {
    const ScalarExpr values[] = {
        column({"a", "bc"}),
        null_literal(),
        ScalarExpr{std::in_place_index<ScalarExpr::Binary>, BinaryExpr{}},
        wrap<ScalarExpr::Not>(null_literal()),
        wrap<ScalarExpr::Negate>(null_literal()),
        ScalarExpr{std::in_place_index<ScalarExpr::IsNull>, IsNullExpr{null_literal(), true}},
        empty_case(),
        ScalarExpr{std::in_place_index<ScalarExpr::InList>, InListExpr{column({"x"}), {}, false}},
        ScalarExpr{std::in_place_index<ScalarExpr::Between>, BetweenExpr{}},
        like(std::nullopt),
        ScalarExpr{std::in_place_index<ScalarExpr::Cast>, CastExpr{}},
        ScalarExpr{std::in_place_index<ScalarExpr::Function>, FunctionExpr{}},
    };
    // The whole value where the bytes are given in full, else the head before the payload.
    const char* expected[] = {
        "a1 66 43 6f 6c 75 6d 6e 82 61 61 62 62 63",
        "a1 67 4c 69 74 65 72 61 6c 64 4e 75 6c 6c",
        "a1 66 42 69 6e 61 72 79 a3",
        "a1 63 4e 6f 74 a1 67 4c 69 74 65 72 61 6c 64 4e 75 6c 6c",
        "a1 66 4e 65 67 61 74 65",
        "a1 66 49 73 4e 75 6c 6c a2 64 65 78 70 72 a1 67 4c 69 74 65 72 61 6c 64 4e 75 6c 6c"
        " 67 6e 65 67 61 74 65 64 f5",
        "a1 64 43 61 73 65 a3 67 6f 70 65 72 61 6e 64 f6 68 62 72 61 6e 63 68 65 73 80"
        " 69 6f 74 68 65 72 77 69 73 65 f6",
        "a1 66 49 6e 4c 69 73 74 a3 64 65 78 70 72 a1 66 43 6f 6c 75 6d 6e 81 61 78"
        " 64 6c 69 73 74 80 67 6e 65 67 61 74 65 64 f4",
        "a1 67 42 65 74 77 65 65 6e a4",
        "a1 64 4c 69 6b 65 a5",
        "a1 64 43 61 73 74 a2",
        "a1 68 46 75 6e 63 74 69 6f 6e a2",
    };
    // Each value is compared with its expected bytes as a prefix and then read back whole, so a
    // row that gives only a head still has its payload checked by the round trip. The trace prints
    // the index of a failing row.
    for (std::size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(i);
        const std::string bytes = written(values[i]);
        EXPECT_TRUE(bytes.starts_with(golden(expected[i]))) << bytes;
        EXPECT_EQ(read<ScalarExpr>(bytes.c_str()), values[i]);
    }
    // Row 6 is the empty Case, given in full. Equal length turns the prefix check above into an
    // exact one.
    EXPECT_EQ(written(empty_case()).size(), golden(expected[6]).size());
    // 1 for the map, 5 for Case, 1 for the payload map, 8 + 1 for operand, 9 + 1 for branches and
    // 10 + 1 for otherwise make 37. The absent parts are written as null, not left out.
    EXPECT_EQ(schema_base::to_cbor(empty_case())->size(), 37u);
    // Row 7, the InList over column x: 8 bytes of union head, 1 for the payload map, 5 + 11 for
    // expr, 5 + 1 for the empty list and 8 + 1 for negated.
    EXPECT_EQ(schema_base::to_cbor(values[7])->size(), 40u);
    // A list without names still writes its empty array, so it cannot be mistaken for a bare
    // variant name.
    EXPECT_EQ(written(column({})), golden("a1 66 43 6f 6c 75 6d 6e 80"));
    // An absent escape is written as null; one outside the BMP as a 4-byte text.
    EXPECT_TRUE(written(like(std::nullopt)).ends_with(golden("66 65 73 63 61 70 65 f6")));
    EXPECT_TRUE(written(like(U'\U0001F600')).ends_with(golden("66 65 73 63 61 70 65 64 f0 9f 98 80")));
}

// The union follows the rules of the flow stage in the other test file: name or index, then the
// payload, in a map with the exact head a1 or in an array of two.
TEST(ScalarExpr, ReadsEveryUnionFormAndRefusesTheRest) {
    const ScalarExpr a = column({"a"});
    const std::string COLUMN = t("Column");
    // The unknown-variant message lists the names in index order, so a new or moved variant
    // changes this text as well as the limit 12 in the index error.
    const std::string NAMES =
        "one of `Column`, `Literal`, `Binary`, `Not`, `Negate`, `IsNull`, `Case`, `InList`, `Between`, `Like`, "
        "`Cast`, `Function`";
    // A bare name is refused with a message that depends on the payload: Column wants a newtype
    // variant and Binary a struct variant. For an extra element, the array of known length reports
    // its offset, 9, but the open-ended one reports 10, since it has to take the next byte to see
    // whether it is the closing ff. A list that claims 4294967295 names with none following fails
    // as end of input at 13.
    check_reads<ScalarExpr>({
        {"a1 " + COLUMN + " 81 61 61", a},
        {"82 " + COLUMN + " 81 61 61", a},
        {"9f " + COLUMN + " 81 61 61 ff", a},
        {"a1 46 43 6f 6c 75 6d 6e 81 61 61", a},
        {"a1 7f 63 43 6f 6c 63 75 6d 6e ff 81 61 61", a},
        {"a1 00 9f 41 61 ff", a},
        {"a1 00 80", column({})},
        {COLUMN, std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {t("Binary"), std::nullopt, "invalid type: unit variant, expected struct variant"},
        {"03", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {"06", std::nullopt, "invalid type: unit variant, expected struct variant"},
        {"a0", std::nullopt, "invalid type: map, expected variant identifier"},
        {"a2 " + COLUMN + " 80 " + COLUMN + " 80", std::nullopt, "invalid type: map, expected variant identifier"},
        {"bf " + COLUMN + " 80 ff", std::nullopt, "invalid type: map, expected variant identifier"},
        {"b8 01 " + COLUMN + " 80", std::nullopt, "invalid type: map, expected variant identifier"},
        {"c1 a1 " + COLUMN + " 80", std::nullopt, "invalid type: map, expected variant identifier"},
        {"c1 82 " + COLUMN + " 80", std::nullopt, "invalid type: sequence, expected variant identifier"},
        {t("column"), std::nullopt, "unknown variant `column`, expected " + NAMES},
        {t(""), std::nullopt, "unknown variant ``, expected " + NAMES},
        {"0c", std::nullopt, "invalid value: integer `12`, expected variant index 0 <= i < 12"},
        {"f6", std::nullopt, "invalid type: null, expected variant identifier"},
        {"f7", std::nullopt, "invalid type: null, expected variant identifier"},
        {"81 " + COLUMN, std::nullopt, "array too short at offset 8"},
        {"80", std::nullopt, "array too short at offset 1"},
        {"83 " + COLUMN + " 80 80", std::nullopt, "trailing data at offset 9"},
        {"9f " + COLUMN + " 80 80 ff", std::nullopt, "trailing data at offset 10"},
        {"9c", std::nullopt, "unassigned type at offset 1"},
        {"a1 " + COLUMN + " 81 01", std::nullopt, "invalid type: integer `1`, expected a string"},
        {"a1 " + COLUMN + " f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1 " + COLUMN + " 9a ff ff ff ff", std::nullopt, "EOF while parsing a value at offset 13"},
        // An optional operand: only null is absent.
        {"a1 06 a3 00 f6 01 80 02 f6", empty_case()},
        {"a1 06 a3 00 f7 01 80 02 f6", std::nullopt, "invalid type: null, expected variant identifier"},
    });
}

// Floats travel as the 64 bits of the double in an unsigned integer, so a NaN payload and the sign
// of zero survive, and a NaN still compares equal to itself after the round trip.
TEST(ScalarExpr, LiteralsWriteAndReadTheirValues) {
    using L = ScalarLiteral;
    const std::uint64_t one = std::bit_cast<std::uint64_t>(1.0);
    struct Case {
        L value;
        const char* bytes;
    };
    // The integers mark changes in width: -5 is the single byte 24, the value 24 needs 18 18, and
    // 4294967296 is the first to need eight bytes. The lowest i64 is 3b followed by 7f ff ...,
    // because CBOR stores -1 - n.
    const Case cases[] = {
        {L{}, "64 4e 75 6c 6c"},
        {L{std::in_place_index<L::Bool>, true}, "a1 64 42 6f 6f 6c f5"},
        {L{std::in_place_index<L::Int64>, -5}, "a1 65 49 6e 74 36 34 24"},
        {L{std::in_place_index<L::Int64>, 24}, "a1 65 49 6e 74 36 34 18 18"},
        {L{std::in_place_index<L::Int64>, 4294967296}, "a1 65 49 6e 74 36 34 1b 00 00 00 01 00 00 00 00"},
        {L{std::in_place_index<L::Int64>, std::numeric_limits<std::int64_t>::min()},
         "a1 65 49 6e 74 36 34 3b 7f ff ff ff ff ff ff ff"},
        {L{std::in_place_index<L::Int64>, std::numeric_limits<std::int64_t>::max()},
         "a1 65 49 6e 74 36 34 1b 7f ff ff ff ff ff ff ff"},
        {L{std::in_place_index<L::Float64Bits>, one},
         "a1 6b 46 6c 6f 61 74 36 34 42 69 74 73 1b 3f f0 00 00 00 00 00 00"},
        {L{std::in_place_index<L::Float64Bits>, std::uint64_t{0}}, "a1 6b 46 6c 6f 61 74 36 34 42 69 74 73 00"},
        {L{std::in_place_index<L::Float64Bits>, std::uint64_t{0x7ff8000000000123}},
         "a1 6b 46 6c 6f 61 74 36 34 42 69 74 73 1b 7f f8 00 00 00 00 01 23"},
        {L{std::in_place_index<L::Float64Bits>, std::bit_cast<std::uint64_t>(-0.0)},
         "a1 6b 46 6c 6f 61 74 36 34 42 69 74 73 1b 80 00 00 00 00 00 00 00"},
        {L{std::in_place_index<L::Utf8>, "ab"}, "a1 64 55 74 66 38 62 61 62"},
        {L{std::in_place_index<L::Utf8>, ""}, "a1 64 55 74 66 38 60"},
        {L{std::in_place_index<L::Binary>, std::vector<std::uint8_t>{1, 200}}, "a1 66 42 69 6e 61 72 79 82 01 18 c8"},
        {L{std::in_place_index<L::Binary>, std::vector<std::uint8_t>{}}, "a1 66 42 69 6e 61 72 79 80"},
    };
    // Checks both directions against the same text, so the table pins the written form exactly and
    // also proves that it can be read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(written(c.value), golden(c.bytes));
        EXPECT_EQ(read<L>(c.bytes), c.value);
    }

    // Each prefix opens a one-entry map and stops after the name, so a row supplies just the
    // payload.
    const std::string INT64 = "a1 " + t("Int64");
    const std::string BITS = "a1 " + t("Float64Bits");
    const std::string BINARY = "a1 " + t("Binary");
    const std::string UTF8 = "a1 " + t("Utf8");
    const std::string NAMES = "one of `Null`, `Bool`, `Int64`, `Float64Bits`, `Utf8`, `Binary`";
    // Null as a variant accepts either f6 or f7 as its empty payload, unlike the optional members
    // elsewhere. In a one-element array Null is too long and Bool too short, both at offset 6,
    // after one head byte and five for the name. Integers need not use the shortest form, so 19 00
    // 05 is 5, but a floating-point 1.0 is refused even for Float64Bits, which takes the bits as
    // an integer.
    check_reads<L>({
        {"00", L{}},
        {"a1 " + t("Null") + " f6", L{}},
        {"a1 " + t("Null") + " f7", L{}},
        {"82 " + t("Null") + " f6", L{}},
        {"a1 " + t("Null") + " 00", std::nullopt, "invalid type: integer `0`, expected unit"},
        {"81 " + t("Null"), std::nullopt, "array too long at offset 6"},
        {"81 " + t("Bool"), std::nullopt, "array too short at offset 6"},
        {"83 " + t("Bool") + " f5 f5", std::nullopt, "trailing data at offset 7"},
        {t("Bool"), std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {"01", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {INT64 + " 19 00 05", L{std::in_place_index<L::Int64>, 5}},
        {INT64 + " 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {INT64 + " 3b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid type: integer `-9223372036854775809` as i128, expected i64"},
        {INT64 + " f9 3c 00", std::nullopt, "invalid type: floating point `1.0`, expected i64"},
        {BITS + " 19 00 05", L{std::in_place_index<L::Float64Bits>, std::uint64_t{5}}},
        {BITS + " fb 3f f0 00 00 00 00 00 00", std::nullopt, "invalid type: floating point `1.0`, expected u64"},
        {BITS + " 20", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {BINARY + " 42 01 02", std::nullopt, "invalid type: byte array, expected a sequence"},
        {BINARY + " 82 01 19 01 00", std::nullopt, "invalid value: integer `256`, expected u8"},
        {UTF8 + " 42 61 62", L{std::in_place_index<L::Utf8>, "ab"}},
        {UTF8 + " 41 ff", std::nullopt, "invalid value: byte array, expected a string"},
        {t("null"), std::nullopt, "unknown variant `null`, expected " + NAMES},
        {t("NULL"), std::nullopt, "unknown variant `NULL`, expected " + NAMES},
        {t("Utf-8"), std::nullopt, "unknown variant `Utf-8`, expected " + NAMES},
        {"06", std::nullopt, "invalid value: integer `6`, expected variant index 0 <= i < 6"},
    });
}

TEST(ScalarExpr, FunctionNamesAreBareTexts) {
    // Must stay in code order, since the loop turns the position in this list into the enum value.
    const char* names[] = {"Coalesce", "NullIf", "Greatest", "Least", "Abs", "Round", "Floor", "Ceil",
                           "Lower", "Upper", "Length", "Trim", "Substring", "Concat", "StringConcat"};
    // Gathers the names while the loop runs, so the error rows that use it have to come after the
    // loop.
    std::string listed = "one of ";
    for (std::size_t i = 0; i < std::size(names); ++i) {
        SCOPED_TRACE(names[i]);
        const auto f = static_cast<ScalarFunction>(i);
        EXPECT_EQ(written(f), t(names[i]));
        EXPECT_EQ(read<ScalarFunction>(t(names[i]).c_str()), f);
        // Reads the variant index as a single byte. That works because a CBOR integer below 24 is
        // its own head byte and the codes stop at 14.
        EXPECT_EQ(read<ScalarFunction>(schema_base::testing::to_hex({static_cast<std::uint8_t>(i)}).c_str()), f);
        listed += std::string(i ? ", `" : "`") + names[i] + "`";
    }
    const std::string ABS = t("Abs");
    // A tag is tolerated before a bare name but not before the map form. With a map or array, the
    // payload must be null, since these variants carry nothing. Names are matched by exact
    // spelling and case.
    check_reads<ScalarFunction>({
        {"18 0e", ScalarFunction::StringConcat},
        {"44 54 72 69 6d", ScalarFunction::Trim},
        {"c1 " + ABS, ScalarFunction::Abs},
        {"a1 " + ABS + " f6", ScalarFunction::Abs},
        {"82 " + ABS + " f6", ScalarFunction::Abs},
        {"0f", std::nullopt, "invalid value: integer `15`, expected variant index 0 <= i < 15"},
        {t("coalesce"), std::nullopt, "unknown variant `coalesce`, expected " + listed},
        {t("Concatenate"), std::nullopt, "unknown variant `Concatenate`, expected " + listed},
        {"c1 a1 " + ABS + " f6", std::nullopt, "invalid type: map, expected variant identifier"},
        {"a1 " + ABS + " 01", std::nullopt, "invalid type: integer `1`, expected unit"},
        {"81 " + ABS, std::nullopt, "array too long at offset 5"},
        {"83 " + ABS + " f6 f6", std::nullopt, "trailing data at offset 6"},
        {"f6", std::nullopt, "invalid type: null, expected variant identifier"},
        {"f5", std::nullopt, "invalid type: boolean `true`, expected variant identifier"},
    });
    // 15 is one past the last name, so there is nothing to write and the writer returns an error.
    EXPECT_FALSE(schema_base::to_cbor(static_cast<ScalarFunction>(15)).has_value());
}

// Both text-coded enums in one table: an input (a text, unless raw hex is given) read
// as an operator or a cast type gives a code or an exact error.
TEST(ScalarExpr, OperatorAndCastTypeNamesReadAsNameEmptyTextOrCode) {
    // An empty error text means the read must succeed with the given code. In the rows that fail,
    // the code is not looked at.
    struct Case {
        bool cast;
        std::string input;
        std::int32_t code;
        std::string error;
    };
    // Wraps the string as a CBOR text. The rows at the end of the table skip it because they need
    // byte strings, chunks, tags or items that are not text at all.
    const auto text = [](bool cast, const char* s, std::int32_t code, std::string error = {}) {
        return Case{cast, t(s), code, std::move(error)};
    };
    // Text is tried as a name, as empty (code 0) or as a decimal i32 with optional sign and
    // leading zeros. A number that fits i32 but has no enum value, such as 14 for operators, gives
    // "Invalid enum value" with the text as it was sent, so +014 keeps its sign and zero. Anything
    // else, including 2147483648, is an unknown variant. Unspecified is a name among the cast
    // types but not among the operators, and integers are refused, unlike for function names.
    const Case cases[] = {
        text(false, "BinaryAdd", 1),
        text(false, "7", 7),
        text(false, "+7", 7),
        text(false, "007", 7),
        text(false, "-0", 0),
        text(false, "", 0),
        text(false, "13", 13),
        text(false, "14", 0, "Invalid enum value: 14"),
        text(false, "-1", 0, "Invalid enum value: -1"),
        text(false, "+014", 0, "Invalid enum value: +014"),
        text(false, "2147483647", 0, "Invalid enum value: 2147483647"),
        text(false, "2147483648", 0, "Unknown variant: 2147483648"),
        text(false, "+", 0, "Unknown variant: +"),
        text(false, "-", 0, "Unknown variant: -"),
        text(false, "1.0", 0, "Unknown variant: 1.0"),
        text(false, "1e1", 0, "Unknown variant: 1e1"),
        text(false, "0x1", 0, "Unknown variant: 0x1"),
        text(false, " BinaryAdd", 0, "Unknown variant:  BinaryAdd"),
        text(false, "binaryadd", 0, "Unknown variant: binaryadd"),
        text(false, "Unspecified", 0, "Unknown variant: Unspecified"),
        text(true, "", 0),
        text(true, "Unspecified", 0),
        text(true, "10", 10),
        text(true, "11", 0, "Invalid enum value: 11"),
        text(true, "BinaryOpUnspecified", 0, "Unknown variant: BinaryOpUnspecified"),
        {true, "48 43 61 73 74 44 61 74 65", 7, ""},                        // byte string "CastDate"
        {false, "7f 66 42 69 6e 61 72 79 62 4f 72 ff", 13, ""},             // "Binary" "Or" in chunks
        {false, "c1 68 42 69 6e 61 72 79 45 71", 6, ""},                    // tagged "BinaryEq"
        {false, "06", 0, "invalid type: integer `6`, expected a string"},
        {true, "f6", 0, "invalid type: null, expected a string"},
        {true, "41 ff", 0, "invalid value: byte array, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto bytes = hex(c.input);
        // Brings the two enum types to one result of code or message, so the checks after the
        // branches need to be written only once. Both branches assign it.
        std::expected<std::int32_t, std::string> got;
        if (c.cast) {
            const auto r = schema_base::from_cbor<CastType>(bytes);
            got = r ? std::expected<std::int32_t, std::string>(static_cast<std::int32_t>(*r))
                    : std::unexpected(r.error().display());
        } else {
            const auto r = schema_base::from_cbor<BinaryOperator>(bytes);
            got = r ? std::expected<std::int32_t, std::string>(static_cast<std::int32_t>(*r))
                    : std::unexpected(r.error().display());
        }
        // The ASSERTs come first because reading the value or the error of a result in the other
        // state is undefined.
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, c.code);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), c.error);
        }
    }

    EXPECT_EQ(written(BinaryOperator::BinaryEq), golden("68 42 69 6e 61 72 79 45 71"));
    EXPECT_EQ(written(CastType::CastTimestamp), golden("6d 43 61 73 74 54 69 6d 65 73 74 61 6d 70"));
    // Code 0 is written by its name, although empty text would read back as the same code.
    EXPECT_EQ(written(CastType::Unspecified), golden("6b 55 6e 73 70 65 63 69 66 69 65 64"));
    // Covers each declared operator, 0 to 13, by writing its name and reading it back. A new
    // operator needs this bound raised, as well as the rows that treat 14 as undeclared.
    for (std::int32_t code = 0; code <= 13; ++code) {
        const auto op = try_binary_operator(code);
        ASSERT_TRUE(op.has_value()) << code;
        EXPECT_EQ(written(*op), t(as_str(*op)));
        EXPECT_EQ(read<BinaryOperator>(t(as_str(*op)).c_str()), *op);
    }
    // The same check for cast types, whose last code is 10.
    for (std::int32_t code = 0; code <= 10; ++code) {
        const auto type = try_cast_type(code);
        ASSERT_TRUE(type.has_value()) << code;
        EXPECT_EQ(written(*type), t(as_str(*type)));
        EXPECT_EQ(read<CastType>(t(as_str(*type)).c_str()), *type);
    }
    // The failed conversion hands back the rejected number itself, not a message.
    EXPECT_EQ(try_binary_operator(14).error(), 14);
    EXPECT_EQ(try_cast_type(-1).error(), -1);
    // An undeclared code has an empty name, and empty text reads as code 0. Writing that name
    // would turn the bad code into Unspecified on the next read.
    EXPECT_EQ(as_str(static_cast<CastType>(11)), "");
    // A variable holding an undeclared code is refused rather than written unreadable.
    const ScalarExpr bad{std::in_place_index<ScalarExpr::Binary>,
                         BinaryExpr{static_cast<BinaryOperator>(14), column({}), column({})}};
    // The operator sits inside a Binary expression, so this also shows that an error in a member
    // makes the whole write fail.
    EXPECT_EQ(schema_base::to_cbor(bad).error().display(), "no name for enum code 14");
}

// Struct payloads are stricter than the pipeline stages. A member missing from a map is an error
// instead of a default, except for the optional operand, otherwise and escape, and an array must
// list each member, the optional ones included.
TEST(ScalarExpr, StructVariantPayloadsNeedTheirFields) {
    // Each prefix ends after the variant name, so a row begins with the payload. Its length is the
    // base for the offsets below: 8 bytes for Binary, 6 for Case and 10 for Function.
    const std::string BINARY = "a1 " + t("Binary");
    const std::string IS_NULL = "a1 " + t("IsNull");
    const std::string CAST = "a1 " + t("Cast");
    const std::string CASE = "a1 " + t("Case");
    const std::string IN_LIST = "a1 " + t("InList");
    const std::string BETWEEN = "a1 " + t("Between");
    const std::string LIKE = "a1 " + t("Like");
    const std::string FUNCTION = "a1 " + t("Function");
    const std::string BRANCH = "a2 00 " + E + " 01 " + E;  // {when: E, then: E}
    // The value that the hex constant E stands for, used wherever a row needs some expression and
    // its content does not matter.
    const ScalarExpr c = column({});
    // The rows reach this operator both by its name and by its code as text, "1".
    const ScalarExpr add{std::in_place_index<ScalarExpr::Binary>, BinaryExpr{BinaryOperator::BinaryAdd, c, c}};
    const ScalarExpr between{std::in_place_index<ScalarExpr::Between>, BetweenExpr{c, c, c, true}};
    // One branch, which the rows give once as a map and once as a two-element array.
    CaseExpr one_branch;
    one_branch.branches = {CaseBranch{c, c}};
    // In the rows this is 61 5c, a text of one character. Empty text, two characters and a byte
    // string are all refused as an escape.
    const ScalarExpr backslash = like(U'\\');
    // Unknown keys are skipped here too, so a misspelt `Op` shows up as a missing `op`, and where
    // several members are missing the first in member order is named. The extra element after 84
    // 60 E E lies at 8 + 1 + 1 + 3 + 3 = 16; the open-ended array reports 17, having taken that
    // byte in its search for the end. The branch list that claims 4294967295 entries but holds one
    // fails where the input ends, at 26.
    check_reads<ScalarExpr>({
        // Binary, IsNull, Cast
        {BINARY + " a3 " + t("right") + " " + E + " " + t("left") + " " + E + " " + t("op") + " " + t("BinaryAdd"), add},
        {BINARY + " a3 00 " + t("1") + " 01 " + E + " 02 " + E, add},
        {BINARY + " 83 " + t("BinaryAdd") + " " + E + " " + E, add},
        {BINARY + " a4 00 " + t("1") + " 01 " + E + " 02 " + E + " 03 f6", add},
        {BINARY + " a0", std::nullopt, "missing field `op`"},
        {BINARY + " a2 " + t("op") + " 60 00 60", std::nullopt, "duplicate field `op`"},
        {BINARY + " a3 " + t("Op") + " 60 01 " + E + " 02 " + E, std::nullopt, "missing field `op`"},
        {BINARY + " a1 00 06", std::nullopt, "invalid type: integer `6`, expected a string"},
        {BINARY + " a1 01 f6", std::nullopt, "invalid type: null, expected variant identifier"},
        {BINARY + " 82 60 " + E, std::nullopt, "invalid length 2, expected struct variant ScalarExpr::Binary with 3 elements"},
        {BINARY + " 80", std::nullopt, "invalid length 0, expected struct variant ScalarExpr::Binary with 3 elements"},
        {BINARY + " 84 60 " + E + " " + E + " 00", std::nullopt, "trailing data at offset 16"},
        {BINARY + " 9f 60 " + E + " " + E + " 00", std::nullopt, "trailing data at offset 17"},
        {BINARY + " 9f 60 " + E + " " + E, std::nullopt, "EOF while parsing an array at offset 16"},
        {IS_NULL + " a1 " + t("expr") + " " + E, std::nullopt, "missing field `negated`"},
        {IS_NULL + " a2 00 " + E + " 01 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {CAST + " a1 00 " + E, std::nullopt, "missing field `target`"},
        {CAST + " a0", std::nullopt, "missing field `expr`"},
        {CAST + " 61 78", std::nullopt, "invalid type: string \"x\", expected struct variant ScalarExpr::Cast"},
        // Case and its branches
        {CASE + " a1 " + t("branches") + " 80", empty_case()},
        {CASE + " a1 01 80", empty_case()},
        {CASE + " a2 03 a1 61 78 82 80 a0 01 80", empty_case()},
        {CASE + " a3 " + t("otherwise") + " f6 " + t("branches") + " 80 " + t("operand") + " f6", empty_case()},
        {CASE + " 83 f6 80 f6", empty_case()},
        {CASE + " 83 f6 81 " + BRANCH + " f6", ScalarExpr{std::in_place_index<ScalarExpr::Case>, one_branch}},
        {CASE + " 83 f6 81 82 " + E + " " + E + " f6", ScalarExpr{std::in_place_index<ScalarExpr::Case>, one_branch}},
        {CASE + " f6", std::nullopt, "invalid type: null, expected struct variant ScalarExpr::Case"},
        {t("Case"), std::nullopt, "invalid type: unit variant, expected struct variant"},
        {"81 " + t("Case"), std::nullopt, "array too short at offset 6"},
        {CASE + " a0", std::nullopt, "missing field `branches`"},
        {CASE + " a1 " + t("Branches") + " 80", std::nullopt, "missing field `branches`"},
        {CASE + " a2 " + t("operand") + " f6 " + t("operand") + " f6", std::nullopt, "duplicate field `operand`"},
        {CASE + " a2 " + t("operand") + " f6 00 " + E, std::nullopt, "duplicate field `operand`"},
        {CASE + " 82 f6 80", std::nullopt, "invalid length 2, expected struct variant ScalarExpr::Case with 3 elements"},
        {CASE + " 80", std::nullopt, "invalid length 0, expected struct variant ScalarExpr::Case with 3 elements"},
        {CASE + " 84 f6 80 f6 f6", std::nullopt, "trailing data at offset 10"},
        {CASE + " a1 01 f6", std::nullopt, "invalid type: null, expected a sequence"},
        {CASE + " a1 01 a0", std::nullopt, "invalid type: map, expected a sequence"},
        {CASE + " a1 01 81 a1 00 " + E, std::nullopt, "missing field `then`"},
        {CASE + " a1 01 81 a0", std::nullopt, "missing field `when`"},
        {CASE + " a1 01 81 a1 00 f6", std::nullopt, "invalid type: null, expected variant identifier"},
        {CASE + " a1 01 81 81 " + E, std::nullopt, "invalid length 1, expected struct CaseBranch with 2 elements"},
        {CASE + " a1 01 81 83 " + E + " " + E + " " + E, std::nullopt, "trailing data at offset 16"},
        {CASE + " a1 01 81 f5", std::nullopt, "invalid type: boolean `true`, expected struct CaseBranch"},
        {CASE + " a1 01 9b 00 00 00 00 ff ff ff ff " + BRANCH, std::nullopt, "EOF while parsing a value at offset 26"},
        // InList
        {IN_LIST + " a3 " + t("negated") + " f4 " + t("list") + " 80 " + t("expr") + " " + E,
         ScalarExpr{std::in_place_index<ScalarExpr::InList>, InListExpr{c, {}, false}}},
        {IN_LIST + " 83 " + E + " 80 f4", ScalarExpr{std::in_place_index<ScalarExpr::InList>, InListExpr{c, {}, false}}},
        {IN_LIST + " a2 00 " + E + " 01 80", std::nullopt, "missing field `negated`"},
        {IN_LIST + " a2 " + t("list") + " 80 01 80", std::nullopt, "duplicate field `list`"},
        {IN_LIST + " a3 00 " + E + " 01 f6 02 f4", std::nullopt, "invalid type: null, expected a sequence"},
        {IN_LIST + " a3 00 " + E + " 01 80 02 f6", std::nullopt, "invalid type: null, expected a boolean"},
        {IN_LIST + " 82 " + E + " 80", std::nullopt, "invalid length 2, expected struct variant ScalarExpr::InList with 3 elements"},
        {IN_LIST + " f6", std::nullopt, "invalid type: null, expected struct variant ScalarExpr::InList"},
        // Between and Like
        {BETWEEN + " a5 " + t("negated") + " f5 02 " + E + " 43 6c 6f 77 " + E + " 04 a1 00 80 00 " + E, between},
        {BETWEEN + " 84 " + E + " " + E + " " + E + " f5", between},
        {BETWEEN + " a2 00 " + E + " 02 " + E, std::nullopt, "missing field `low`"},
        {BETWEEN + " a2 01 " + E + " 01 " + E, std::nullopt, "duplicate field `low`"},
        {BETWEEN + " 83 " + E + " " + E + " " + E, std::nullopt, "invalid length 3, expected struct variant ScalarExpr::Between with 4 elements"},
        {BETWEEN + " a1 20 f4", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {LIKE + " a5 00 " + E + " 01 " + E + " 02 f4 03 f4 04 61 5c", backslash},
        {LIKE + " a4 00 " + E + " 01 " + E + " 02 f4 03 f4", like(std::nullopt)},
        {LIKE + " 85 " + E + " " + E + " f4 f4 f6", like(std::nullopt)},
        {LIKE + " 84 " + E + " " + E + " f4 f4", std::nullopt, "invalid length 4, expected struct variant ScalarExpr::Like with 5 elements"},
        {LIKE + " a2 04 f6 04 f6", std::nullopt, "duplicate field `escape`"},
        {LIKE + " a1 04 60", std::nullopt, "invalid value: string \"\", expected a character"},
        {LIKE + " a1 04 62 61 62", std::nullopt, "invalid value: string \"ab\", expected a character"},
        {LIKE + " a1 04 f7", std::nullopt, "invalid type: null, expected a character"},
        {LIKE + " a1 04 41 5c", std::nullopt, "invalid type: byte array, expected a character"},
        {LIKE + " 61 78", std::nullopt, "invalid type: string \"x\", expected struct variant ScalarExpr::Like"},
        // Function
        {FUNCTION + " a2 " + t("args") + " 80 " + t("function") + " " + t("Trim"),
         ScalarExpr{std::in_place_index<ScalarExpr::Function>, FunctionExpr{ScalarFunction::Trim, {}}}},
        {FUNCTION + " a1 " + t("function") + " " + t("Abs"), std::nullopt, "missing field `args`"},
        {FUNCTION + " a1 01 80", std::nullopt, "missing field `function`"},
        {FUNCTION + " a2 00 00 01 f6", std::nullopt, "invalid type: null, expected a sequence"},
        {FUNCTION + " a2 00 00 " + t("function") + " 00", std::nullopt, "duplicate field `function`"},
        {FUNCTION + " 81 00", std::nullopt, "invalid length 1, expected struct variant ScalarExpr::Function with 2 elements"},
        {FUNCTION + " 83 00 80 80", std::nullopt, "trailing data at offset 13"},
    });
}

// The reader's budget is 128 levels; the null literal costs one (its union map) and each
// Not one more. In `when`, a Case costs four: union map, payload map, branch list and
// branch map.
TEST(ScalarExpr, NestingStopsAtTheReadersBudgetOnBothSides) {
    // Builds from the inside out: n Nots around the null literal make n + 1 levels. Moving the
    // expression into its wrapper avoids copying the whole tree on each round.
    const auto nots = [](int n) {
        ScalarExpr e = null_literal();
        for (int i = 0; i < n; ++i) e = wrap<ScalarExpr::Not>(std::move(e));
        return e;
    };
    // 126 Nots and the literal make 127 levels, the deepest that passes. One more Not reaches the
    // 128th, and the writer refuses it, so it does not produce bytes that the reader would reject.
    const auto ok = schema_base::to_cbor(nots(126));
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(schema_base::from_cbor<ScalarExpr>(*ok).value(), nots(126));
    EXPECT_EQ(schema_base::to_cbor(nots(127)).error().display(), "recursion limit exceeded");
    // Put together as hex because the writer will not produce a value this deep. The 127 heads of
    // five bytes fill offsets 0 to 634, the literal's map head is at 635, and the error names the
    // offset just after it, 636.
    std::string deeper;
    for (int i = 0; i < 127; ++i) deeper += "a1 63 4e 6f 74 ";
    deeper += NULL_LITERAL;
    // The 128th level is the literal's map, met after 127 five-byte Not heads.
    EXPECT_EQ(schema_base::from_cbor<ScalarExpr>(hex(deeper)).error().display(),
              "recursion limit exceeded at offset 636");

    // n Cases in `when` around the null literal (each `then` the null literal too):
    // 4n + 1 levels; two Nots on top of 31 Cases reach the 127th, a third the 128th.
    const auto cases_in_when = [](int n) {
        ScalarExpr e = null_literal();
        // Each round moves the expression so far into the `when` of a new Case, so all the depth
        // gathers along that one path. The `then` literals stay shallower and never decide the
        // limit.
        for (int i = 0; i < n; ++i) {
            CaseExpr c;
            c.branches = {CaseBranch{std::move(e), null_literal()}};
            e = ScalarExpr{std::in_place_index<ScalarExpr::Case>, std::move(c)};
        }
        return e;
    };
    // 31 Cases give 4 * 31 + 1 = 125 levels and the two Nots bring it to 127, the same limit as
    // the plain chain of Nots. This shows that payload maps, lists and branch maps are counted as
    // well as the unions.
    const ScalarExpr edge = wrap<ScalarExpr::Not>(wrap<ScalarExpr::Not>(cases_in_when(31)));
    const auto edge_bytes = schema_base::to_cbor(edge);
    ASSERT_TRUE(edge_bytes) << edge_bytes.error().display();
    EXPECT_EQ(schema_base::from_cbor<ScalarExpr>(*edge_bytes).value(), edge);
    EXPECT_EQ(schema_base::to_cbor(wrap<ScalarExpr::Not>(edge)).error().display(), "recursion limit exceeded");
    // 32 Cases need 4 * 32 + 1 = 129 levels, so they go over the limit without any Not around
    // them.
    EXPECT_EQ(schema_base::to_cbor(cases_in_when(32)).error().display(), "recursion limit exceeded");

    // Adds the third Not in front of the finished bytes, since the line above shows that the
    // writer refuses the same value.
    const auto one_more = hex("a1 63 4e 6f 74 " + schema_base::testing::to_hex(*edge_bytes));
    // From here on this name hides the helper function `literal` for the rest of the test.
    const auto literal = hex(NULL_LITERAL);
    // Finds the first null literal in the bytes. It is the innermost one, because `when` is
    // written before `then` at each Case, so the deepest path comes first and the `then` literals
    // follow it.
    const auto literal_at = std::search(one_more.begin(), one_more.end(), literal.begin(), literal.end()) -
                            one_more.begin();
    // The reader fails on the map head of that literal, which is the 128th level. The reported
    // offset is one past that byte, hence the + 1, just as with 636 above.
    EXPECT_EQ(schema_base::from_cbor<ScalarExpr>(one_more).error().display(),
              "recursion limit exceeded at offset " + std::to_string(literal_at + 1));
}

}  // namespace
}  // namespace morvane::schema_data_pipeline::scalar
