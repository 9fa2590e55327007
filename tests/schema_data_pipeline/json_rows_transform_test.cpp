// Value mappings, formatting steps and the JSON-rows configuration that holds their
// lists. Only `ObjectPluckField` among the steps leaves a field out; the configuration
// leaves out its switches and four envelope lists and writes six other lists as null.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/operator_invocation.hpp"
#include "schema_data_pipeline/operators/json_rows_transform.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// The default configuration's 28 entries, without the map header.
const std::string CONFIG_ENTRIES = entries({
    {"source_array_key", "60"}, {"retain_envelope", "f4"}, {"rename", "80"}, {"enum_map", "80"},
    {"array_enum_map", "80"}, {"split", "80"}, {"parse_json", "80"}, {"base64_utf8_json", "f6"},
    {"ms_to_sec", "80"}, {"ms_to_rfc3339", "80"}, {"rfc3339_to_ms", "f6"}, {"set_const", "80"},
    {"derive", "80"}, {"data_source_map", "80"}, {"truncate", "80"}, {"csv_code_map", "80"},
    {"hex_decode", "80"}, {"source_split", "80"}, {"null_when_empty", "80"}, {"keep_only", "80"},
    {"null_when_zero", "80"}, {"object_pluck", "80"}, {"sort_array", "80"}, {"num_scale", "80"},
    {"array_tail", "f6"}, {"envelope_array_lengths", "f6"}, {"envelope_keep_only", "f6"},
    {"envelope_fields_to_rows", "f6"},
});
// 28 is above 23, the most a header byte can count by itself, so the header is `b8` followed by
// the count `1c`. Optional fields that are set raise that count, to `1d` or `22` in the cases
// below.
const std::string CONFIG_DEFAULT = "b8 1c" + CONFIG_ENTRIES;

// Kept without a header because the count varies: `a5` goes in front by default, and `a6` when
// `value_type` follows as a sixth entry.
const std::string PLUCK_DEFAULT_ENTRIES =
    entries({{"from", "60"}, {"key", "60"}, {"to", "60"}, {"default_json", "60"}, {"only_if_absent", "f4"}});

// Fills all 34 fields in declared order, so a new field needs its value at the matching position.
// The optional lists are spelled out as `std::vector` because a bare `{}` would leave the optional
// absent, whereas an empty vector is present and is written as `80`. The plain lists have no such
// difference, so `{}` is enough for `ms_to_rfc3339`.
JsonRowsTransformConfig full_config() {
    return JsonRowsTransformConfig{
        true, false, "rows", true,
        {FieldRename{"a", "b"}},
        {EnumMap{"s", {{"a", "b"}}, "z"}},
        {ArrayEnumMap{"t", {{"a", "1"}}, true}},
        {SplitField{"tags", ","}},
        {ParseJsonField{"p", "{}"}},
        std::vector<Base64Utf8JsonField>{},
        {MsConvertField{"a", "b", true, std::nullopt}},
        {},
        std::vector<MsConvertField>{{"c", "d", std::nullopt, false}},
        {SetConstField{"k", "1"}},
        {DeriveField{"d", 3, {"x"}, "-", "", 0, "", "", "", std::nullopt, "f", std::nullopt}},
        {DataSourceMapField{"s", "t", {{"a", "b"}}, "z", true, "n", "c", {{"b", "red"}}, "grey"}},
        {TruncateField{"f", "g", -1, "...", true, false}},
        {CsvCodeMapField{"c", "d", ";", {{"1", "one"}}, true}},
        {HexDecodeField{"h", "i", "Msg"}},
        {SourceSplitField{"s", "n", "i", "d", "c", {{"a", 7, "A", "c"}}, -1, "D", "C"}},
        {NullWhenEmptyField{"a", "b"}},
        {"x", "y"},
        {NullWhenZeroField{"c", "d"}},
        {ObjectPluckField{"o", "k", "t", "0", true, ""}},
        {SortArrayField{"s", true}},
        {NumScaleField{"n", "1e3", "m", true}},
        std::vector<ArrayTailField>{{"a", 5}},
        std::vector<FieldRename>{},
        std::vector<std::string>{"e"},
        std::vector<FieldRename>{{"f", "g"}},
        std::vector<EnvelopeArrayReduce>{{"a", "f", "o", "sum"}},
        std::vector<SetConstField>{},
        std::vector<EnvelopeRatio>{{"n", "d", "o", 100}},
        std::vector<EnvelopeSortArray>{{"items", "ts", false}},
    };
}

TEST(JsonRowsTransform, RecordsConformToTheSharedRules) {
    check_conformance(ConformanceCase<ArrayEnumMapEntry>{"struct ArrayEnumMapEntry", {"a", "1"}, 2});
    check_conformance(ConformanceCase<ArrayEnumMap>{"struct ArrayEnumMap", {"s", {{"a", "1"}, {"a", "2"}}, true}, 3});
    // `value_type` is set to an empty text. If it were absent, it would not be written, and the
    // map would have five entries instead of six.
    check_conformance(ConformanceCase<ObjectPluckField>{"struct ObjectPluckField", {"o", "k", "t", "0", true, ""}, 6});
    check_conformance(ConformanceCase<SourceSplitEntry>{"struct SourceSplitEntry", {"a", -7, "A", "c"}, 4});
    check_conformance(ConformanceCase<SourceSplitField>{
        "struct SourceSplitField", {"s", "n", "i", "d", "c", {{"a", 7, "A", "c"}}, -1, "D", "C"}, 9});
    check_conformance(ConformanceCase<NullWhenEmptyField>{"struct NullWhenEmptyField", {"a", "b"}, 2});
    check_conformance(ConformanceCase<NullWhenZeroField>{"struct NullWhenZeroField", {"a", "b"}, 2});
    check_conformance(ConformanceCase<DataSourceMapField>{
        "struct DataSourceMapField", {"s", "t", {{"a", "b"}}, "z", true, "n", "c", {{"b", "red"}}, "grey"}, 9});
    check_conformance(ConformanceCase<TruncateField>{"struct TruncateField", {"f", "g", -1, "...", true, true}, 6});
    check_conformance(ConformanceCase<SortArrayField>{"struct SortArrayField", {"s", true}, 2});
    // `factor` is text, and `abc` is not a number, so the record has to carry it without parsing
    // it.
    check_conformance(ConformanceCase<NumScaleField>{"struct NumScaleField", {"n", "abc", "m", true}, 4});
    check_conformance(ConformanceCase<CsvCodeMapField>{"struct CsvCodeMapField", {"c", "d", ";", {{"1", "one"}}, true}, 5});
    check_conformance(ConformanceCase<HexDecodeField>{"struct HexDecodeField", {"h", "i", "Msg"}, 3});
    // The 34 fields are the 28 entries that a default configuration writes plus the six that it
    // leaves out.
    check_conformance(ConformanceCase<JsonRowsTransformConfig>{"struct JsonRowsTransformConfig", full_config(), 34});
}

TEST(JsonRowsTransform, RecordsWriteTheirGoldenBytes) {
    // The columns are label, record bytes, expected hex and total byte count, 0 where none is
    // given. The default array enum map takes 32: one for the header, 6+1 for `field`, 8+1 for
    // `mapping` and 14+1 for `drop_unmapped`. An empty `value_type` is not the same as an absent
    // one: it adds an entry of 12 bytes, from 46 to 58. The id 300 is 0x012c and needs `19 01 2c`,
    // while -1 fits in `20`.
    check_goldens({
        {"default array enum map", written(ArrayEnumMap{}),
         "a3" + entries({{"field", "60"}, {"mapping", "80"}, {"drop_unmapped", "f4"}}), 32},
        {"default array enum map entry", written(ArrayEnumMapEntry{}), "a2" + entries({{"key", "60"}, {"value_json", "60"}}),
         18},
        {"array enum map s, a to 1, dropping", written(ArrayEnumMap{"s", {{"a", "1"}}, true}),
         "a3" + t("field") + t("s") + t("mapping") + "81 a2" + t("key") + t("a") + t("value_json") + t("1") +
             t("drop_unmapped") + "f5",
         53},
        {"default object pluck", written(ObjectPluckField{}), "a5" + PLUCK_DEFAULT_ENTRIES, 46},
        {"object pluck with an empty value type", written(with<ObjectPluckField>([](auto& p) { p.value_type = ""; })),
         "a6" + PLUCK_DEFAULT_ENTRIES + t("value_type") + "60", 58},
        {"default source split entry", written(SourceSplitEntry{}),
         "a4" + entries({{"key", "60"}, {"id", "00"}, {"display_name", "60"}, {"color", "60"}}), 31},
        {"source split entry id -1", written(SourceSplitEntry{"", -1, "", ""}),
         "a4" + entries({{"key", "60"}, {"id", "20"}, {"display_name", "60"}, {"color", "60"}}), 0},
        {"source split entry id 300", written(SourceSplitEntry{"", 300, "", ""}),
         "a4" + entries({{"key", "60"}, {"id", "19 01 2c"}, {"display_name", "60"}, {"color", "60"}}), 0},
        {"default source split", written(SourceSplitField{}),
         "a9" + entries({{"field", "60"}, {"name_field", "60"}, {"id_field", "60"}, {"display_field", "60"},
                         {"color_field", "60"}, {"mapping", "80"}, {"default_id", "00"}, {"default_display", "60"},
                         {"default_color", "60"}}),
         111},
        {"source split s / i / a,7,A,c / -1",
         written(SourceSplitField{"s", "", "i", "", "", {{"a", 7, "A", "c"}}, -1, "", ""}),
         "a9" + t("field") + t("s") + entries({{"name_field", "60"}}) + t("id_field") + t("i") +
             entries({{"display_field", "60"}, {"color_field", "60"}}) + t("mapping") + "81 a4" + t("key") + t("a") +
             t("id") + "07" + t("display_name") + t("A") + t("color") + t("c") +
             entries({{"default_id", "20"}, {"default_display", "60"}, {"default_color", "60"}}),
         147},
        {"null when empty a / b", written(NullWhenEmptyField{"a", "b"}),
         "a2" + t("field") + t("a") + t("when_field") + t("b"), 22},
        {"default null when zero", written(NullWhenZeroField{}), "a2" + entries({{"field", "60"}, {"when_field", "60"}}),
         20},
        {"default data-source map", written(DataSourceMapField{}),
         "a9" + entries({{"field", "60"}, {"to", "60"}, {"mapping", "80"}, {"default", "60"}, {"emit_object", "f4"},
                         {"name_key", "60"}, {"color_key", "60"}, {"color_mapping", "80"}, {"default_color", "60"}}),
         94},
        {"data-source map s/t/true/n/c",
         written(DataSourceMapField{"s", "t", {}, "", true, "n", "c", {}, ""}),
         "a9" + t("field") + t("s") + t("to") + t("t") + entries({{"mapping", "80"}, {"default", "60"}, {"emit_object", "f5"}}) +
             t("name_key") + t("n") + t("color_key") + t("c") + entries({{"color_mapping", "80"}, {"default_color", "60"}}),
         98},
        {"default truncation", written(TruncateField{}),
         "a6" + entries({{"field", "60"}, {"to", "60"}, {"max_chars", "00"}, {"ellipsis", "60"},
                         {"break_at_newline", "f4"}, {"only_if_absent", "f4"}}),
         67},
        {"default array sort", written(SortArrayField{}), "a2" + entries({{"field", "60"}, {"desc", "f4"}}), 14},
        {"array sort a, descending", written(SortArrayField{"a", true}), "a2" + t("field") + t("a") + t("desc") + "f5",
         15},
        {"default number scaling", written(NumScaleField{}),
         "a4" + entries({{"field", "60"}, {"factor", "60"}, {"to", "60"}, {"as_int", "f4"}}), 28},
        {"default CSV code map", written(CsvCodeMapField{}),
         "a5" + entries({{"field", "60"}, {"to", "60"}, {"delimiter", "60"}, {"mapping", "80"}, {"keep_unmapped", "f4"}}),
         47},
        {"default hex decoding", written(HexDecodeField{}),
         "a3" + entries({{"field", "60"}, {"to", "60"}, {"message_type", "60"}}), 26},
        {"default configuration", written(JsonRowsTransformConfig{}), CONFIG_DEFAULT, 397},
        {"switches and the left-out lists present",
         written(with<JsonRowsTransformConfig>([](auto& c) {
             // A switch set to false is present and therefore written as `f4`, unlike an absent
             // one.
             c.object_mode = false;
             c.non_object_as_empty = true;
             // Without arguments, `emplace` makes the list present but empty, which is written as
             // `80`. Two switches and four lists bring the count to 28+6 = 34, hex `22`. The
             // switches come before the shared entries and the lists after them, following the
             // field order.
             c.envelope_array_reduce.emplace();
             c.envelope_set_const.emplace();
             c.envelope_ratio.emplace();
             c.envelope_sort_array.emplace();
         })),
         "b8 22" + entries({{"object_mode", "f4"}, {"non_object_as_empty", "f5"}}) + CONFIG_ENTRIES +
             entries({{"envelope_array_reduce", "80"}, {"envelope_set_const", "80"}, {"envelope_ratio", "80"},
                      {"envelope_sort_array", "80"}}),
         0},
        {"an empty envelope ratio list", written(with<JsonRowsTransformConfig>([](auto& c) { c.envelope_ratio.emplace(); })),
         "b8 1d" + CONFIG_ENTRIES + entries({{"envelope_ratio", "80"}}), 0},
    });

    // 80 is above 23 and takes one extra byte, 1000 takes two, and -1 is stored as zero under the
    // negative type, giving `20`. The record carries a negative limit like any other integer.
    const std::pair<std::int64_t, const char*> max_chars[] = {{80, "18 50"}, {1000, "19 03 e8"}, {-1, "20"}};
    for (const auto& [value, bytes] : max_chars) {
        EXPECT_EQ(written(TruncateField{"", "", value, "", false, false}),
                  golden("a6" + entries({{"field", "60"}, {"to", "60"}, {"max_chars", bytes}, {"ellipsis", "60"},
                                         {"break_at_newline", "f4"}, {"only_if_absent", "f4"}})))
            << value;
    }
}

TEST(JsonRowsTransform, ValueMappingsReadTheirFieldsStrictlyTyped) {
    const std::string type_null = "a1" + t("value_type") + "f6";
    // Null on input stands for an absent `value_type`, and writing drops the entry, so the
    // five-entry default comes back.
    EXPECT_EQ(written(read<ObjectPluckField>(type_null.c_str())), golden("a5" + PLUCK_DEFAULT_ENTRIES));
    // Position 5 is `value_type`: `a1 05` sets it, and the final `f6` of the six-element array
    // leaves it absent. Undefined `f7` is refused there although null is accepted, and null
    // followed by a text is still a duplicate. A bare integer is neither map nor array, so the
    // error names the struct.
    check_reads<ObjectPluckField>({
        {type_null, ObjectPluckField{}},
        {"a2" + t("value_type") + "f6" + t("value_type") + t("x"), std::nullopt, "duplicate field `value_type`"},
        {"a1 05" + t("x"), with<ObjectPluckField>([](auto& p) { p.value_type = "x"; })},
        {"86 60 60 60 60 f4 f6", ObjectPluckField{}},
        {"07", std::nullopt, "invalid type: integer `7`, expected struct ObjectPluckField"},
        {"a1" + t("value_type") + "f7", std::nullopt, "invalid type: null, expected a string"},
        {"a1" + t("only_if_absent") + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
    });

    // `default_id` may be missing but not null, and 2^63 is one above the i64 maximum. Its
    // position is 6, so key `06` repeats it. The mapping mixes two forms in one list: a map that
    // gives `key` alone, leaving id 0 and empty texts, and a four-element array read in field
    // order.
    check_reads<SourceSplitField>({
        {"a1" + t("default_id") + "f6", std::nullopt, "invalid type: null, expected i64"},
        {"a1" + t("default_id") + "1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a2" + t("default_id") + "01 06 02", std::nullopt, "duplicate field `default_id`"},
        {"a1" + t("mapping") + "82 a1" + t("key") + t("b") + "84 61 61 07 61 41 61 63",
         with<SourceSplitField>([](auto& s) { s.mapping = {{"b", 0, "", ""}, {"a", 7, "A", "c"}}; })},
    });

    // The same bytes serve both null rules, since the two records have the same field names and
    // the encoding holds no type name. In a configuration the list key, `null_when_empty` or
    // `null_when_zero`, tells them apart.
    const std::string zero_bytes = "a2" + t("field") + t("a") + t("when_field") + t("b");
    EXPECT_EQ(written(NullWhenZeroField{"a", "b"}), golden(zero_bytes));
    check_reads<NullWhenEmptyField>({{zero_bytes, NullWhenEmptyField{"a", "b"}}});
    check_reads<NullWhenZeroField>({
        {"61 78", std::nullopt, "invalid type: string \"x\", expected struct NullWhenZeroField"},
    });

    // The text `true` is not converted to a boolean. Entries of this map name their value
    // `value_json`, so `value`, the name used by `EnumMapEntry`, is an unknown key here: it is
    // skipped without an error and the value stays empty.
    check_reads<ArrayEnumMap>({
        {"a1" + t("drop_unmapped") + t("true"), std::nullopt, "invalid type: string \"true\", expected a boolean"},
        {"a1" + t("mapping") + "81 a2" + t("key") + t("a") + t("value") + t("1"),
         with<ArrayEnumMap>([](auto& m) { m.mapping = {{"a", ""}}; })},
    });
}

TEST(JsonRowsTransform, FormattingStepsReadTheirFieldsStrictlyTyped) {
    // A longer form of 5 than needed: `18 05` is read normally but written back as the single byte
    // `05`.
    const std::string five = "a1" + t("max_chars") + "18 05";
    EXPECT_EQ(written(read<TruncateField>(five.c_str())),
              golden("a6" + entries({{"field", "60"}, {"to", "60"}, {"max_chars", "05"}, {"ellipsis", "60"},
                                     {"break_at_newline", "f4"}, {"only_if_absent", "f4"}})));
    // `19 01 f4` is 500. The half-precision float `f9 3c 00` is exactly 1.0 and still refused,
    // because the type decides and not the value.
    check_reads<TruncateField>({
        {"a1" + t("max_chars") + "19 01 f4", TruncateField{"", "", 500, "", false, false}},
        {"a1" + t("max_chars") + "1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a1" + t("max_chars") + "f9 3c 00", std::nullopt, "invalid type: floating point `1.0`, expected i64"},
        {"a1" + t("max_chars") + "f6", std::nullopt, "invalid type: null, expected i64"},
    });
    // The factor is held as text, so 2 and 1.5 are refused as numbers and would have to arrive as
    // strings.
    check_reads<NumScaleField>({
        {"a1" + t("factor") + "02", std::nullopt, "invalid type: integer `2`, expected a string"},
        {"a1" + t("factor") + "fb 3f f8 00 00 00 00 00 00", std::nullopt,
         "invalid type: floating point `1.5`, expected a string"},
    });
    // 44 is the character code of a comma, but an integer is not taken as a character.
    check_reads<CsvCodeMapField>({
        {"a1" + t("delimiter") + "18 2c", std::nullopt, "invalid type: integer `44`, expected a string"},
        {"a1" + t("mapping") + "a0", std::nullopt, "invalid type: map, expected a sequence"},
    });
    // Position 7 is `color_mapping` and 8 is `default_color`. `81 a0` is a list holding one empty
    // map, which yields one entry with both texts empty, not an empty list.
    check_reads<DataSourceMapField>({
        {"a1" + t("emit_object") + "f6", std::nullopt, "invalid type: null, expected a boolean"},
        {"a2 07 81 a0 08" + t("g"), with<DataSourceMapField>([](auto& d) {
             d.color_mapping = {EnumMapEntry{}};
             d.default_color = "g";
         })},
    });
}

TEST(JsonRowsTransform, ConfigurationReadsNullOnlyWhereAListMayBeAbsent) {
    const auto only = [](const char* key, const std::string& value) { return "a1" + t(key) + value; };
    // When absent, the first two keys are written as null and `object_mode` is not written. Null
    // on input means absent for all three, so the output equals the default bytes.
    for (const char* key : {"base64_utf8_json", "rfc3339_to_ms", "object_mode"}) {
        const std::string input = only(key, "f6");
        EXPECT_EQ(written(read<JsonRowsTransformConfig>(input.c_str())), golden(CONFIG_DEFAULT)) << key;
    }
    // Unlike null, an empty array makes the list present, so its entry is written and the count
    // rises to 29, hex `1d`.
    const std::string empty_ratio = only("envelope_ratio", "80");
    EXPECT_EQ(written(read<JsonRowsTransformConfig>(empty_ratio.c_str())),
              golden("b8 1d" + CONFIG_ENTRIES + entries({{"envelope_ratio", "80"}})));
    // `9f` opens an array without a count and `ff` closes it. Between them stand an empty map,
    // giving a default `SplitField`, and a map that sets the delimiter.
    const std::string indefinite_split = only("split", "9f a0 a1" + t("delimiter") + t(",") + "ff");

    // An empty map and an empty array both give the defaults. Array elements follow the field
    // order, so `84 f6 f6 60 f6` passes both switches and fails at the fourth field,
    // `retain_envelope`, which may not be null. `98 23` announces 35 elements for 34 fields; two
    // header bytes and 34 one-byte elements put the extra one at offset 36. A list element may not
    // be null either: `81 f6` fails for the struct expected there.
    check_reads<JsonRowsTransformConfig>({
        {"a0", JsonRowsTransformConfig{}},
        {"9f ff", JsonRowsTransformConfig{}},
        {"9f f5 ff", with<JsonRowsTransformConfig>([](auto& c) { c.object_mode = true; })},
        {"83 f5 f6" + t("x"), with<JsonRowsTransformConfig>([](auto& c) {
             // The array's second element is null, so `non_object_as_empty` stays absent while the
             // elements around it are set.
             c.object_mode = true;
             c.source_array_key = "x";
         })},
        {"84 f6 f6 60 f6", std::nullopt, "invalid type: null, expected a boolean"},
        {"98 23 f6 f6 60 f4 80 80 80 80 80 f6 80 80 f6 80 80 80 80 80 80 80 80 80 80 80 80 80 f6 f6 f6 f6 f6 f6 f6 f6 00",
         std::nullopt, "trailing data at offset 36"},
        {only("rename", "f6"), std::nullopt, "invalid type: null, expected a sequence"},
        {only("ms_to_sec", "f6"), std::nullopt, "invalid type: null, expected a sequence"},
        {only("retain_envelope", "f6"), std::nullopt, "invalid type: null, expected a boolean"},
        {only("retain_envelope", "01"), std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {only("base64_utf8_json", "f7"), std::nullopt, "invalid type: null, expected a sequence"},
        {only("envelope_ratio", "80"), with<JsonRowsTransformConfig>([](auto& c) { c.envelope_ratio.emplace(); })},
        {"a2" + t("array_tail") + "f6" + t("array_tail") + "80", std::nullopt, "duplicate field `array_tail`"},
        {"a2" + t("object_mode") + "f6" + t("object_mode") + "f5", std::nullopt, "duplicate field `object_mode`"},
        {"a2" + t("keep_only") + "80" + t("keep_only") + "80", std::nullopt, "duplicate field `keep_only`"},
        {"a3 04 81 a0 18 21 80 18 22 81 a1 00 f5", with<JsonRowsTransformConfig>([](auto& c) {
             // Key `04` is `rename`, and the empty map in its list gives one default entry. Keys
             // above 23 take two bytes: `18 21` is 33, the last field `envelope_sort_array`, and
             // `18 22` is 34, past the end, so its nested value is skipped.
             c.rename = {FieldRename{}};
             c.envelope_sort_array.emplace();
         })},
        {only("parse_json", "81 f6"), std::nullopt, "invalid type: null, expected struct ParseJsonField"},
        {only("null_when_zero", "81 f6"), std::nullopt, "invalid type: null, expected struct NullWhenZeroField"},
        {only("rename", "81 f6"), std::nullopt, "invalid type: null, expected struct FieldRename"},
        {indefinite_split,
         with<JsonRowsTransformConfig>([](auto& c) { c.split = {SplitField{}, SplitField{"", ","}}; })},
    });
}

TEST(JsonRowsTransform, FillsItsInvocationSlot) {
    OperatorInvocation invocation;
    invocation.name = "json_rows";
    // The full sample takes the nested record through the round trip with lists in all three
    // states: filled, empty and present-but-empty optional.
    invocation.json_rows_transform = full_config();
    const auto bytes = schema_base::to_cbor(invocation);
    // `ASSERT_TRUE` leaves the test on failure. That is needed because the next step dereferences
    // `bytes`, which holds no value after an error; `EXPECT_TRUE` would carry on.
    ASSERT_TRUE(bytes) << bytes.error().display();
    const auto back = schema_base::from_cbor<OperatorInvocation>(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    // Compares values, not bytes, and covers the whole invocation, so a configuration that came
    // back altered or missing from its slot would fail here.
    EXPECT_EQ(*back, invocation);
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
