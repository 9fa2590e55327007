// Typed values, amounts and fractions: golden encodings, one conformance row each, and
// the reading rules that are their own.

#include <gtest/gtest.h>

#include "schema_base/base/typed_value.hpp"
#include "schema_base/support/conformance.hpp"
#include "schema_base/support/golden.hpp"
#include "schema_base/support/hex.hpp"

namespace morvane::schema_base::testing {
namespace {

// Byte `ab` opens a map of 11 entries, each a text key followed by `f6` (null). The names take 125
// bytes, their headers 11, the nulls 11 and the map header 1, which makes the 148 checked below.
const char* const DEFAULT_TYPED_VALUE =
    "ab 6a 62797465735f64617461 f6 6b 737472696e675f64617461 f6 6b 75696e7436345f64617461 f6"
    " 6a 696e7436345f64617461 f6 6a 666c6f61745f64617461 f6 6b 646f75626c655f64617461 f6"
    " 69 626f6f6c5f64617461 f6 6b 626967696e745f64617461 f6 6f 626967646563696d616c5f64617461 f6"
    " 6b 616d6f756e745f64617461 f6 70 6b65795f76616c75655f6f7074696f6e f6";

// Sets all 11 members. The empty byte vector and the empty text count as present values, different
// from an absent member, and the two floating point members are held as text. 24 is the smallest
// integer that needs a byte after its CBOR header.
TypedValue full_typed_value() {
    return TypedValue{std::vector<std::uint8_t>{}, "", 24, -1, "1.5", "2.5", true, "7", "0.1", Amount{1, 2},
                      KeyValueOption{"k", "v"}};
}

// The last number of a row equals the number of entries in the map the record writes: 2 for
// `Amount`, which starts with `a2`, and 11 for `TypedValue`, which starts with `ab`.
TEST(TypedValues, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<Amount>{"struct Amount", Amount{-3, 7}, 2});
    check_conformance(ConformanceCase<Fraction>{"struct Fraction", Fraction{1, 3}, 2});
    check_conformance(ConformanceCase<KeyValueOption>{"struct KeyValueOption", KeyValueOption{"k", "v"}, 2});
    check_conformance(ConformanceCase<TypedValue>{"struct TypedValue", full_typed_value(), 11});
    check_conformance(ConformanceCase<KeyedTypedValue>{"struct KeyedTypedValue",
                                                       KeyedTypedValue{full_typed_value(), TypedValue{}}, 2});
    check_conformance(ConformanceCase<MatrixTypedValue>{
        "struct MatrixTypedValue", MatrixTypedValue{TypedValue{}, TypedValue{}, full_typed_value()}, 3});
    check_conformance(
        ConformanceCase<TensorTypedValue>{"struct TensorTypedValue", TensorTypedValue{{KeyedTypedValue{}}}, 1});
    GenericTypedValue g{TypedValue{}, {full_typed_value()}, KeyedTypedValue{}, {KeyedTypedValue{}},
                        MatrixTypedValue{}, {MatrixTypedValue{}}, TensorTypedValue{}, {TensorTypedValue{}}};
    check_conformance(ConformanceCase<GenericTypedValue>{"struct GenericTypedValue", g, 8});
}

TEST(TypedValues, GoldenEncodings) {
    // The expected literals group their digits freely; passing them through `hex` and `to_hex`
    // brings them to the spacing of the written text before the comparison.
    EXPECT_EQ(written(TypedValue{}), to_hex(hex(DEFAULT_TYPED_VALUE)));
    EXPECT_EQ(hex(DEFAULT_TYPED_VALUE).size(), 148u);
    TypedValue three;
    three.uint64_data = 24;
    three.float_data = "1.5";
    three.bool_data = true;
    // Three nulls of the 148 bytes are replaced: 24 takes two bytes (`18 18`), the text "1.5"
    // takes four and `true` still takes one, so the size grows by 1 + 3 to 152.
    EXPECT_EQ(to_cbor(three)->size(), 152u);
    EXPECT_NE(written(three).find(to_hex(hex("75696e7436345f64617461 18 18"))), std::string::npos);
    // The members of `KeyValueOption` are plain strings, so their default is the empty text `60`;
    // the optional members of the records below default to null instead.
    EXPECT_EQ(written(KeyValueOption{}), to_hex(hex("a2 69 696e6465785f6b6579 60 6a 646174615f76616c7565 60")));
    EXPECT_EQ(written(KeyedTypedValue{}), to_hex(hex("a2 69 696e6465785f6b6579 f6 64 64617461 f6")));
    EXPECT_EQ(written(MatrixTypedValue{}), to_hex(hex("a3 65 6b65795f69 f6 65 6b65795f6a f6 64 64617461 f6")));
    EXPECT_EQ(written(TensorTypedValue{}), to_hex(hex("a1 64 64617461 80")));
    EXPECT_EQ(to_cbor(GenericTypedValue{})->size(), 165u);
    EXPECT_EQ(written(Amount{-1, 24}), to_hex(hex("a2 65 77686f6c65 20 68 6672616374696f6e 18 18")));
    // CBOR stores a negative n as -1 - n, so INT64_MIN becomes `3b` with 2^63 - 1 behind it. The
    // largest unsigned value fills all eight bytes after `1b`.
    TypedValue extremes;
    extremes.uint64_data = 18446744073709551615ULL;
    extremes.int64_data = INT64_MIN;
    const auto ext = written(extremes);
    EXPECT_NE(ext.find(to_hex(hex("1b ff ff ff ff ff ff ff ff"))), std::string::npos);
    EXPECT_NE(ext.find(to_hex(hex("3b 7f ff ff ff ff ff ff ff"))), std::string::npos);
}

TEST(TypedValues, ReadingRulesOfTheirOwn) {
    // An integer key is a member's position, so name `bool_data` and key 6 in one map count as a
    // duplicate even when the first value is null. `f7` is not taken as an absent member the way
    // `f6` is: it reaches the member's own reader, which refuses it. In the array row, the header
    // and eleven nulls fill offsets 0 to 11, so the twelfth element is reported at 12.
    const std::pair<std::string, std::string> errors[] = {
        {read_error<TypedValue>("a1 6a 666c6f61745f64617461 f9 3e 00"), "invalid type: floating point `1.5`, expected a string"},
        {read_error<TypedValue>("a1 04 01"), "invalid type: integer `1`, expected a string"},
        {read_error<TypedValue>("a1 02 20"), "invalid value: integer `-1`, expected u64"},
        {read_error<TypedValue>("a1 03 1b 80 00 00 00 00 00 00 00"), "invalid value: integer `9223372036854775808`, expected i64"},
        {read_error<TypedValue>("a1 06 01"), "invalid type: integer `1`, expected a boolean"},
        {read_error<TypedValue>("a2 69 626f6f6c5f64617461 f6 06 f5"), "duplicate field `bool_data`"},
        {read_error<TypedValue>("a1 0a f7"), "invalid type: null, expected struct KeyValueOption"},
        {read_error<TypedValue>("8c f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6"), "trailing data at offset 12"},
        {read_error<KeyValueOption>("a1 00 f6"), "invalid type: null, expected a string"},
        {read_error<KeyValueOption>("a1 00 41 ff"), "invalid value: byte array, expected a string"},
        {read_error<KeyedTypedValue>("a1 01 f7"), "invalid type: null, expected struct TypedValue"},
        {read_error<KeyedTypedValue>("a2 64 64617461 f6 01 f6"), "duplicate field `data`"},
        {read_error<GenericTypedValue>("a1 70 747970656f5f76616c75655f6c697374 f6"), "(read)"},
        {read_error<GenericTypedValue>("a1 01 f6"), "invalid type: null, expected a sequence"},
        {read_error<GenericTypedValue>("a1 07 81 f6"), "invalid type: null, expected struct TensorTypedValue"},
        {read_error<GenericTypedValue>("a1 06 f7"), "invalid type: null, expected struct TensorTypedValue"},
        {read_error<Amount>("a1 20 00"), "invalid type: integer `-1`, expected field identifier"},
    };
    for (const auto& [got, expected] : errors) EXPECT_EQ(got, expected);

    // The text is kept as it stands and not parsed as a number, so "abc" is accepted.
    const auto text_float = from_cbor<TypedValue>(hex("a1 6a 666c6f61745f64617461 63 616263"));
    ASSERT_TRUE(text_float);
    EXPECT_EQ(text_float->float_data, "abc");
    // Header `4f` is a byte string of 15 bytes: a field name may come as bytes as well as text.
    const auto by_bytes_key = from_cbor<TypedValue>(hex("a1 4f 626967646563696d616c5f64617461 61 31"));
    ASSERT_TRUE(by_bytes_key);
    EXPECT_EQ(by_bytes_key->bigdecimal_data, "1");
    // A shorter array fills members by position and leaves the rest at their defaults. An empty
    // CBOR array gives `bytes_data` a present, empty vector, not an absent one.
    const auto three = from_cbor<TypedValue>(hex("83 80 60 05"));
    ASSERT_TRUE(three);
    EXPECT_EQ(three->bytes_data, std::vector<std::uint8_t>{});
    EXPECT_EQ(three->string_data, "");
    EXPECT_EQ(three->uint64_data, 5u);
    EXPECT_FALSE(three->bool_data);
    // Bytes that form valid UTF-8 are read as text, unlike the single byte `ff` refused in the
    // table above.
    const auto key_bytes = from_cbor<KeyValueOption>(hex("a1 00 42 6869"));
    ASSERT_TRUE(key_bytes);
    EXPECT_EQ(key_bytes->index_key, "hi");
    // The eight members have positions 0 to 7, so key 8 is unknown and its value is skipped.
    const auto skipped = from_cbor<GenericTypedValue>(hex("a1 08 f6"));
    ASSERT_TRUE(skipped);
    EXPECT_EQ(*skipped, GenericTypedValue{});
}

}  // namespace
}  // namespace morvane::schema_base::testing
