// Operation records of the JSON-rows operator: envelope operations, single-field row
// operations and field edits. Most write every field; `MsConvertField` and `DeriveField`
// leave their absent optionals out, `ArrayTailField` writes them as null.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/operators/field_edits.hpp"
#include "schema_data_pipeline/operators/json_rows_envelope.hpp"
#include "schema_data_pipeline/operators/json_rows_fields.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// The default derived field (nine entries, no optional text), split at its `kind`.
const std::string DERIVE_BEFORE_KIND = "a9" + t("field") + "60" + t("kind");
// These seven entries, together with `field` and `kind`, make up the nine that the `a9` header
// announces.
const std::string DERIVE_AFTER_KIND = t("sources") + "80" + t("separator") + "60" + t("cond_field") + "60" +
                                      t("cond_op") + "00" + t("cond_value") + "60" + t("then_json") + "60" +
                                      t("else_json") + "60";
// `00` is a `kind` of zero. The string has to begin with the two digits of its header, because a
// case below cuts them off with `substr(2)` and puts `aa` in front for ten entries.
const std::string DERIVE_DEFAULT = DERIVE_BEFORE_KIND + "00" + DERIVE_AFTER_KIND;
// Stops right after the key of the last entry, so the bytes of one integer appended to it complete
// the map.
const std::string RATIO_BEFORE_FACTOR =
    "a4" + t("numerator") + "60" + t("denominator") + "60" + t("out") + "60" + t("factor");

// Sets all twelve fields, which raises the map header to `ac`. `then_field` is present but empty
// and must come out as `60`, not be left out like an absent text. The values are positional and
// follow the declared field order.
DeriveField full_derive() {
    return DeriveField{"f", -1, {"a", "b"}, ",", "c", -2, "v", "1", "0", "cv", "", "e"};
}

// Each case gives the struct name in the form that read errors use, a filled sample and the
// record's number of fields. A field added to a record changes its count here.
TEST(JsonRowOperations, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<EnvelopeSortArray>{"struct EnvelopeSortArray", {"items", "ts", true}, 3});
    check_conformance(ConformanceCase<EnvelopeArrayReduce>{"struct EnvelopeArrayReduce", {"a", "f", "o", "sum"}, 4});
    check_conformance(ConformanceCase<EnvelopeRatio>{"struct EnvelopeRatio", {"n", "d", "o", -5}, 4});
    check_conformance(ConformanceCase<ArrayTailField>{"struct ArrayTailField", {"a", -1}, 2});
    check_conformance(ConformanceCase<MsConvertField>{"struct MsConvertField", {"a", "b", false, true}, 4});
    check_conformance(ConformanceCase<ParseJsonField>{"struct ParseJsonField", {"f", "{"}, 2});
    check_conformance(ConformanceCase<Base64Utf8JsonField>{"struct Base64Utf8JsonField", {"f"}, 1});
    check_conformance(ConformanceCase<SetConstField>{"struct SetConstField", {"a", "1"}, 2});
    check_conformance(ConformanceCase<FieldRename>{"struct FieldRename", {"a", "b"}, 2});
    check_conformance(ConformanceCase<SplitField>{"struct SplitField", {"tags", "||"}, 2});
    check_conformance(ConformanceCase<EnumMapEntry>{"struct EnumMapEntry", {"a", "b"}, 2});
    // Two entries share the key `a`. The mapping is a list of pairs, not a keyed map, so both
    // belong to the value.
    check_conformance(ConformanceCase<EnumMap>{"struct EnumMap", {"s", {{"a", "1"}, {"a", "2"}}, "z"}, 3});
    check_conformance(ConformanceCase<DeriveField>{"struct DeriveField", full_derive(), 12});
}

TEST(JsonRowOperations, WriteTheirGoldenBytes) {
    DeriveField then_only;
    then_only.then_field = "t";

    // A row holds a label, the record's bytes, the expected hex and the total byte count, with 0
    // where no count is given. The default sort has 25: one header byte, 10+1 for `array_key`, 6+1
    // for `field` and 5+1 for `desc`. The header counts written entries, so a time conversion goes
    // from `a2` to `a3` when one switch is set, while an absent array-tail field still takes an
    // entry.
    check_goldens({
        {"default sort", written(EnvelopeSortArray{}), "a3" + t("array_key") + "60" + t("field") + "60" + t("desc") + "f4",
         25},
        {"sort items by ts, descending", written(EnvelopeSortArray{"items", "ts", true}),
         "a3" + t("array_key") + t("items") + t("field") + t("ts") + t("desc") + "f5", 32},
        {"default reduce", written(EnvelopeArrayReduce{}),
         "a4" + t("array_key") + "60" + t("field") + "60" + t("out") + "60" + t("op") + "60", 28},
        {"default ratio", written(EnvelopeRatio{}), RATIO_BEFORE_FACTOR + "00", 38},
        {"array tail, both absent", written(ArrayTailField{}), "a2" + t("field") + "f6" + t("limit") + "f6", 0},
        {"array tail a, -1", written(ArrayTailField{"a", -1}), "a2" + t("field") + t("a") + t("limit") + "20", 0},
        {"array tail limit 1000", written(ArrayTailField{std::nullopt, 1000}),
         "a2" + t("field") + "f6" + t("limit") + "19 03 e8", 0},
        {"time conversion without switches", written(MsConvertField{"a", "b", std::nullopt, std::nullopt}),
         "a2" + t("from") + t("a") + t("to") + t("b"), 0},
        {"time conversion, zero is null", written(MsConvertField{"a", "b", true, std::nullopt}),
         "a3" + t("from") + t("a") + t("to") + t("b") + t("zero_is_null") + "f5", 0},
        {"default JSON parse", written(ParseJsonField{}), "a2" + t("field") + "60" + t("default_json") + "60", 0},
        {"default Base64 JSON", written(Base64Utf8JsonField{}), "a1" + t("field") + "60", 0},
        {"constant a = 1", written(SetConstField{"a", "1"}), "a2" + t("field") + t("a") + t("value_json") + t("1"), 22},
        {"default constant", written(SetConstField{}), "a2" + t("field") + "60" + t("value_json") + "60", 0},
        {"rename a to b", written(FieldRename{"a", "b"}), "a2" + t("from") + t("a") + t("to") + t("b"), 0},
        {"default derived field", written(DeriveField{}), DERIVE_DEFAULT, 89},
        {"derived field with only then_field", written(then_only),
         "aa" + DERIVE_DEFAULT.substr(2) + t("then_field") + t("t"), 0},
        {"derived field with every optional text", written(full_derive()),
         "ac" + t("field") + t("f") + t("kind") + "20" + t("sources") + "82" + t("a") + t("b") + t("separator") +
             t(",") + t("cond_field") + t("c") + t("cond_op") + "21" + t("cond_value") + t("v") + t("then_json") +
             t("1") + t("else_json") + t("0") + t("cond_value_field") + t("cv") + t("then_field") + "60" +
             t("else_field") + t("e"), 0},
        {"enum map s, a to b", written(EnumMap{"s", {{"a", "b"}}, ""}),
         "a3" + t("field") + t("s") + t("mapping") + "81 a2" + t("key") + t("a") + t("value") + t("b") + t("default") +
             "60",
         42},
        {"default enum map", written(EnumMap{}), "a3" + t("field") + "60" + t("mapping") + "80" + t("default") + "60", 0},
        {"default enum map entry", written(EnumMapEntry{}), "a2" + t("key") + "60" + t("value") + "60", 13},
        {"default split", written(SplitField{}), "a2" + t("field") + "60" + t("delimiter") + "60", 19},
        {"split tags at commas", written(SplitField{"tags", ","}), "a2" + t("field") + t("tags") + t("delimiter") + t(","),
         24},
    });
}

TEST(JsonRowOperations, WriteIntegerCodesInTheirShortestForm) {
    constexpr auto MAX64 = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN64 = std::numeric_limits<std::int64_t>::min();
    // The values sit on both sides of the size limits: 23 fits in the first byte as `17`, but 24
    // needs `18 18`. A negative n is stored as -1-n, so -24 holds 23 and is still one byte, and
    // -4294967296 holds 4294967295 and still fits in four. The lowest 64-bit value thus carries
    // the same eight bytes as the highest, under `3b` instead of `1b`.
    const std::pair<std::int64_t, const char*> factors[] = {
        {0, "00"},
        {23, "17"},
        {24, "18 18"},
        {100, "18 64"},
        {-1, "20"},
        {-24, "37"},
        {-25, "38 18"},
        {-257, "39 01 00"},
        {4294967295, "1a ff ff ff ff"},
        {4294967296, "1b 00 00 00 01 00 00 00 00"},
        {-4294967296, "3a ff ff ff ff"},
        {-4294967297, "3b 00 00 00 01 00 00 00 00"},
        {MAX64, "1b 7f ff ff ff ff ff ff ff"},
        {MIN64, "3b 7f ff ff ff ff ff ff ff"},
    };
    for (const auto& [factor, bytes] : factors) {
        const std::string all = RATIO_BEFORE_FACTOR + bytes;
        EXPECT_EQ(written(EnvelopeRatio{"", "", "", factor}), golden(all)) << factor;
        EXPECT_EQ(read<EnvelopeRatio>(all.c_str()).factor, factor) << factor;
    }

    // The 32-bit `kind` is encoded in the same way, since the size depends on the value and not on
    // the field's type. Its lowest value stores 2147483647 under `3a`.
    const std::pair<std::int32_t, const char*> kinds[] = {
        {-1, "20"},
        {24, "18 18"},
        {2147483647, "1a 7f ff ff ff"},
        {-2147483648, "3a 7f ff ff ff"},
    };
    for (const auto& [kind, bytes] : kinds) {
        DeriveField value;
        value.kind = kind;
        const std::string all = DERIVE_BEFORE_KIND + bytes + DERIVE_AFTER_KIND;
        EXPECT_EQ(written(value), golden(all)) << kind;
        // Comparing the whole record also shows that a longer integer does not disturb the eight
        // entries around it.
        EXPECT_EQ(read<DeriveField>(all.c_str()), value) << kind;
    }
}

TEST(JsonRowOperations, ReadEnvelopeOperations) {
    // Key `03` is the zero-based position of `factor` and works like its name. Missing entries
    // keep their defaults. An eight-byte 5 is accepted although the writer would use one byte, but
    // 2^64-1, 1.5 and null are refused.
    check_reads<EnvelopeRatio>({
        {"a1" + t("factor") + "1b 00 00 00 00 00 00 00 05", EnvelopeRatio{"", "", "", 5}},
        {"a1" + t("factor") + "1b ff ff ff ff ff ff ff ff", std::nullopt,
         "invalid value: integer `18446744073709551615`, expected i64"},
        {"a1" + t("factor") + "fb 3f f8 00 00 00 00 00 00", std::nullopt,
         "invalid type: floating point `1.5`, expected i64"},
        {"a1" + t("factor") + "f6", std::nullopt, "invalid type: null, expected i64"},
        {"a1 03 05", EnvelopeRatio{"", "", "", 5}},
    });
    // An integer does not stand in for a boolean. Three fields have positions 0 to 2, so key `03`
    // is unknown here and its value is skipped.
    check_reads<EnvelopeSortArray>({
        {"a1" + t("desc") + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1" + t("desc") + "f6", std::nullopt, "invalid type: null, expected a boolean"},
        {"a1 03" + t("x"), EnvelopeSortArray{}},
    });
    // With four fields, the same key `03` means `op`. Name and position count as one field, so
    // using both is a duplicate.
    check_reads<EnvelopeArrayReduce>({
        {"a1 03" + t("x"), EnvelopeArrayReduce{"", "", "", "x"}},
        {"a2" + t("op") + t("x") + "03" + t("x"), std::nullopt, "duplicate field `op`"},
    });
}

TEST(JsonRowOperations, ReadRowFieldOperations) {
    const std::string field_null = "a1" + t("field") + "f6";
    // Null means absent here, but undefined `f7` is refused with a message that also says null. A
    // null still counts as seen, so `limit` followed by position 1 is a duplicate. The value `3b
    // 80 ...` decodes to -1-2^63, one below the i64 range, and is reported as an i128 of the wrong
    // type.
    check_reads<ArrayTailField>({
        {field_null, ArrayTailField{}},
        {"a1" + t("limit") + "1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a1" + t("limit") + "3b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid type: integer `-9223372036854775809` as i128, expected i64"},
        {"a1" + t("limit") + "f7", std::nullopt, "invalid type: null, expected i64"},
        {"a1" + t("field") + "f7", std::nullopt, "invalid type: null, expected a string"},
        {"a2" + t("limit") + "f6 01 05", std::nullopt, "duplicate field `limit`"},
        {"82 f6 05", ArrayTailField{std::nullopt, 5}},
    });
    check_reads<ParseJsonField>({
        {field_null, std::nullopt, "invalid type: null, expected a string"},
        {"a2" + t("field") + t("a") + t("default_json") + t("0"), ParseJsonField{"a", "0"}},
        {"82 61 61 61 62", ParseJsonField{"a", "b"}},
    });
    // One field allows one array element. In `82 61 61 61 62` the second element starts at offset
    // 3, the position reported. Unknown entries are skipped with their nested content, so in the
    // last two rows the reader must land exactly on the key that sets `field`.
    check_reads<Base64Utf8JsonField>({
        {field_null, std::nullopt, "invalid type: null, expected a string"},
        {"82 61 61 61 62", std::nullopt, "trailing data at offset 3"},
        {"9f 61 61 61 62 ff", std::nullopt, "trailing data at offset 4"},
        {"9f 61 61", std::nullopt, "EOF while parsing an array at offset 3"},
        {"a2" + t("default_json") + "81 a1 00 f5" + t("field") + t("a"), Base64Utf8JsonField{"a"}},
        {"a2 01 a1 61 78 80 00" + t("a"), Base64Utf8JsonField{"a"}},
    });

    const std::string zero_null = "a1" + t("zero_is_null") + "f6";
    // Null on input is not kept: it reads as an absent switch, and writing drops the entry,
    // leaving two empty texts under `a2`.
    EXPECT_EQ(written(read<MsConvertField>(zero_null.c_str())), golden("a2" + t("from") + "60" + t("to") + "60"));
    check_reads<MsConvertField>({
        {zero_null, MsConvertField{}},
        {"a2" + t("zero_is_null") + "f6" + t("zero_is_null") + "f4", std::nullopt, "duplicate field `zero_is_null`"},
        {"a1" + t("from") + "f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1" + t("zero_is_null") + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
    });
}

TEST(JsonRowOperations, ReadFieldEdits) {
    // Expected from the integer key `09`, the position of `cond_value_field`. The key `0c` beside
    // it is 12, one past the last position, so its map is skipped.
    DeriveField condition_field;
    condition_field.cond_value_field = "x";
    // Expected from a three-element array; the nine fields after `sources` keep their defaults.
    DeriveField positional;
    positional.field = "a";
    positional.kind = 2;
    positional.sources = {"b"};

    const std::string then_null = "a1" + t("then_field") + "f6";
    EXPECT_EQ(written(read<DeriveField>(then_null.c_str())), golden(DERIVE_DEFAULT));
    // `1a 80 00 00 00` is 2147483648 and `3a 80 00 00 00` is -2147483649, each one step outside
    // the 32-bit range. In `01 01 02` the first `01` is the value of the named `kind`, and the
    // second is its position used as a key, hence the duplicate.
    check_reads<DeriveField>({
        {then_null, DeriveField{}},
        {"a1" + t("kind") + "1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1" + t("kind") + "3a 80 00 00 00", std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
        {"a2" + t("then_field") + "f6" + t("then_field") + t("x"), std::nullopt, "duplicate field `then_field`"},
        {"a2" + t("kind") + "01 01 02", std::nullopt, "duplicate field `kind`"},
        {"a2 09" + t("x") + "0c a1 00 f5", condition_field},
        {"83 61 61 02 81 61 62", positional},
        {"a1" + t("sources") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + t("sources") + t("x"), std::nullopt, "invalid type: string \"x\", expected a sequence"},
    });

    // Duplicate checks apply to the keys of a record, not to the `key` texts of list entries, so
    // `a` may occur twice and both pairs must come back in order.
    const std::string repeated_keys =
        "a3" + t("field") + t("s") + t("mapping") + "82 a2" + t("key") + t("a") + t("value") + t("1") + " a2" +
        t("key") + t("a") + t("value") + t("2") + t("default") + "60";
    EXPECT_EQ(written(read<EnumMap>(repeated_keys.c_str())), golden(repeated_keys));
    check_reads<EnumMap>({
        {repeated_keys, EnumMap{"s", {{"a", "1"}, {"a", "2"}}, ""}},
        {"a1" + t("mapping") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + t("mapping") + "a0", std::nullopt, "invalid type: map, expected a sequence"},
        {"a1" + t("default") + "f6", std::nullopt, "invalid type: null, expected a string"},
    });

    const SplitField tags{"tags", ","};
    // Position keys, a counted array and an indefinite array closed by `ff` give the same record.
    // A third element has no field to fill: after the header and two empty texts it starts at
    // offset 3.
    check_reads<SplitField>({
        {"a2 00" + t("tags") + "01 61 2c", tags},
        {"82" + t("tags") + "61 2c", tags},
        {"9f" + t("tags") + "61 2c ff", tags},
        {"83 60 60 60", std::nullopt, "trailing data at offset 3"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
