// Dataset read, named read and multi-read configurations: mixed absent-field policies
// (left out, or written as null), the two strict records with required fields, and the
// multi-read merge and named multi-read in their invocation slots.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/operator_invocation.hpp"
#include "schema_data_pipeline/operators/dataset_read.hpp"
#include "schema_data_pipeline/operators/multi_read_merge.hpp"
#include "schema_data_pipeline/operators/named_read_params.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// The ten always-written entries of a default filter, and the eight plain entries of a
// default request parameter.
const std::string FILTER_ENTRIES = t("column") + "60" + t("source") + "00" + t("fallback_source") + "00" + t("key") +
                                   "60" + t("default_value") + "60" + t("required") + "f4" + t("error") + "60" +
                                   t("value_type") + "00" + t("predicate_value") + "60" + t("omit_when_equals") + "60";
// No map header is included, so a golden prepends aa, or ab once query_int_policy joins. An absent
// min or max is still written, as null, while an absent query_int_policy leaves no entry.
const std::string PARAM_ENTRIES = t("name") + "60" + t("source") + "00" + t("fallback_source") + "00" + t("key") +
                                  "60" + t("default_value") + "60" + t("required") + "f4" + t("error") + "60" +
                                  t("value_type") + "00" + t("min") + "f6" + t("max") + "f6";
// Ends on the unit_ms key and is incomplete until a golden appends the integer, such as 20 for -1.
const std::string CUTOFF = "a2" + t("request_param") + "61 72" + t("unit_ms");
const std::string FRESHNESS = "a2" + t("column") + "62 7473" + t("max_age_ms") + "19 01 f4";
const std::string READ_STAGE_DEFAULT = "a6" + t("filter") + "f6" + t("sort") + "f6" + t("aggregate") + "f6" +
                                       t("partitioned_limit") + "f6" + t("distinct") + "f6" + t("project") + "f6";
// Four entries for six fields: an absent freshness or partial_archive_budget_ms leaves no key, so
// the header grows to a6 when both are present.
const std::string DATASET_READ_DEFAULT =
    "a4" + t("dataset") + "60" + t("stages") + "80" + t("limit") + "00" + t("offset") + "00";
// Stops at the limit key so that a golden can append the value. The optionals dataset_read and
// limit_param are written ahead of this run and raise a5 to a6 or a7, while an absent dataset
// stays in as null.
const std::string NAMED_READ_AFTER_OPTIONALS =
    t("name") + "60" + t("spec_name") + "60" + t("dataset") + "f6" + t("filters") + "80" + t("limit");

// The first stage fills all six slots and the second none, so one list covers both forms. The
// final 0 is a present budget, which differs from an absent one.
DatasetReadConfig full_dataset_read() {
    return DatasetReadConfig{"ds",
                             DatasetReadFreshness{"ts", 500},
                             {DatasetReadStage{FilterStage{}, OrderStage{}, FoldStage{}, PartitionedLimitStage{},
                                               DistinctStage{}, ProjectStage{}},
                              DatasetReadStage{}},
                             -1,
                             std::numeric_limits<std::int64_t>::max(),
                             0};
}

// The empty second value is a present limit_param; a round trip that turned it into an absent one
// would break equality.
NamedReadConfig full_named_read() {
    return NamedReadConfig{full_dataset_read(), "", "n", "spec", "ds", {NamedReadFilter{}}, 10};
}

// The last four values fill the optionals a default filter leaves out: value_map, enum_prefix,
// query_bool_policy and request_cutoff. Initialisers are positional and some neighbours share a
// type, so a swapped pair can still compile.
NamedReadFilter full_filter() {
    return NamedReadFilter{"c", -1, 2, "k", "d", true, "e", 3, "p", "o",
                           std::vector<ParamOverlayValueMap>{{"a", "b"}}, "", "strict",
                           NamedReadRequestCutoff{"since", 1000}};
}

NamedRequestParam full_param() { return NamedRequestParam{"n", 1, 2, "k", "", true, "bad", 3, -5, 5, "clamp"}; }

MultiReadMergeConfig full_merge() {
    return MultiReadMergeConfig{"pk", "sk", "pj", "sj", std::numeric_limits<std::int32_t>::min(), "flag", "count",
                                {"a", "b"}, {MergeField{"x", "y", "null"}, MergeField{}}, true, "paj", "arr"};
}

// The number in each case is the record's field count, including fields that may be left out on
// writing: six for DatasetReadConfig, though its default writes four. A new field changes it.
TEST(DatasetReadConfigs, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<DatasetReadConfig>{"struct DatasetReadConfig", full_dataset_read(), 6});
    // The two extra flags go with the strict records, this one and NamedReadRequestCutoff; the
    // other cases rely on the defaults.
    check_conformance(ConformanceCase<DatasetReadFreshness>{
        "struct DatasetReadFreshness", DatasetReadFreshness{"ts", -500}, 2, true, false});
    // front() refers into a temporary that lives until the end of this full expression, so the
    // call can use it; a reference kept beyond the statement would dangle.
    check_conformance(
        ConformanceCase<DatasetReadStage>{"struct DatasetReadStage", full_dataset_read().stages.front(), 6});
    check_conformance(ConformanceCase<NamedReadConfig>{"struct NamedReadConfig", full_named_read(), 7});
    check_conformance(ConformanceCase<NamedMultiReadConfig>{
        "struct NamedMultiReadConfig", NamedMultiReadConfig{"p", {full_named_read()}, {full_param()}}, 3});
    check_conformance(ConformanceCase<NamedReadFilter>{"struct NamedReadFilter", full_filter(), 14});
    check_conformance(ConformanceCase<NamedReadRequestCutoff>{
        "struct NamedReadRequestCutoff", NamedReadRequestCutoff{"since", -1}, 2, true, false});
    check_conformance(ConformanceCase<NamedRequestParam>{"struct NamedRequestParam", full_param(), 11});
    check_conformance(ConformanceCase<MultiReadMergeConfig>{"struct MultiReadMergeConfig", full_merge(), 12});
    check_conformance(ConformanceCase<MergeField>{"struct MergeField", MergeField{"x", "y", "{}"}, 3});
}

TEST(DatasetReadConfigs, WriteEachFieldByItsOwnAbsentPolicy) {
    // These helpers apply a setter to a default record and encode the result, so a golden differs
    // from the default just by what the setter touched.
    const auto filter_with = [](auto set) { return written(with<NamedReadFilter>(set)); };
    const auto read_with = [](auto set) { return written(with<DatasetReadConfig>(set)); };
    const auto named_with = [](auto set) { return written(with<NamedReadConfig>(set)); };
    // Where a row ends in a number, it is the encoded length in bytes. A default dataset read
    // takes 1 for the header, 9 for dataset, 8 for stages, 7 for limit and 8 for offset, 33 in
    // all.
    check_goldens({
        {"default dataset read", written(DatasetReadConfig{}), DATASET_READ_DEFAULT, 33},
        {"dataset read with freshness and a zero budget", read_with([](DatasetReadConfig& r) {
             // Presence, not value, decides whether an optional is written, so the zero budget
             // appears as 00. With freshness it raises the header from a4 to a6.
             r.freshness = DatasetReadFreshness{"ts", 500};
             r.partial_archive_budget_ms = 0;
         }),
         "a6" + t("dataset") + "60" + t("freshness") + FRESHNESS + t("stages") + "80" + t("limit") + "00" +
             t("offset") + "00" + t("partial_archive_budget_ms") + "00"},
        {"limit -1 and the largest offset", read_with([](DatasetReadConfig& r) {
             r.limit = -1;
             r.offset = std::numeric_limits<std::int64_t>::max();
         }),
         "a4" + t("dataset") + "60" + t("stages") + "80" + t("limit") + "20" + t("offset") +
             "1b 7f ff ff ff ff ff ff ff"},
        {"freshness ts / 500", written(DatasetReadFreshness{"ts", 500}), FRESHNESS, 25},
        {"default read stage", written(DatasetReadStage{}), READ_STAGE_DEFAULT, 64},
        {"a list of one read stage", read_with([](DatasetReadConfig& r) { r.stages = {DatasetReadStage{}}; }),
         "a4" + t("dataset") + "60" + t("stages") + "81" + READ_STAGE_DEFAULT + t("limit") + "00" + t("offset") +
             "00"},
        {"default named read", written(NamedReadConfig{}), "a5" + NAMED_READ_AFTER_OPTIONALS + "00", 43},
        {"named read with both left-out optionals, first", named_with([](NamedReadConfig& n) {
             n.dataset_read = DatasetReadConfig{};
             n.limit_param = "l";
         }),
         "a7" + t("dataset_read") + DATASET_READ_DEFAULT + t("limit_param") + "61 6c" + NAMED_READ_AFTER_OPTIONALS +
             "00"},
        {"named read with only its limit parameter", named_with([](NamedReadConfig& n) { n.limit_param = ""; }),
         "a6" + t("limit_param") + "60" + NAMED_READ_AFTER_OPTIONALS + "00"},
        {"a named read limit of 2^32", named_with([](NamedReadConfig& n) { n.limit = std::int64_t{1} << 32; }),
         "a5" + NAMED_READ_AFTER_OPTIONALS + "1b 00 00 00 01 00 00 00 00"},
        {"default named multi-read", written(NamedMultiReadConfig{}),
         "a3" + t("payload_column") + "60" + t("reads") + "80" + t("params") + "80", 32},
        {"default filter", written(NamedReadFilter{}), "aa" + FILTER_ENTRIES, 118},
        {"filter with its four optionals, in order",
         filter_with([](NamedReadFilter& f) {
             // The setter fills the optionals in the reverse of the golden's order, so the output
             // order has to come from the record and not from assignment. The empty value_map is
             // present and written as 80, and 10 + 4 entries make the header ae.
             f.request_cutoff = NamedReadRequestCutoff{"r", -1};
             f.query_bool_policy = "q";
             f.enum_prefix = "e";
             f.value_map = std::vector<ParamOverlayValueMap>{};
         }),
         "ae" + FILTER_ENTRIES + t("value_map") + "80" + t("enum_prefix") + "61 65" + t("query_bool_policy") +
             "61 71" + t("request_cutoff") + CUTOFF + "20"},
        {"an empty enum prefix is present", filter_with([](NamedReadFilter& f) { f.enum_prefix = ""; }),
         "ab" + FILTER_ENTRIES + t("enum_prefix") + "60"},
        {"a cut-off of 2^32", written(NamedReadRequestCutoff{"r", std::int64_t{1} << 32}),
         CUTOFF + "1b 00 00 00 01 00 00 00 00"},
        {"default request parameter", written(NamedRequestParam{}), "aa" + PARAM_ENTRIES, 91},
        {"an empty int policy is present",
         written(with<NamedRequestParam>([](NamedRequestParam& p) { p.query_int_policy = ""; })),
         "ab" + PARAM_ENTRIES + t("query_int_policy") + "60"},
        {"default merge", written(MultiReadMergeConfig{}),
         "ac" + t("primary_key") + "60" + t("secondary_key") + "60" + t("primary_join") + "60" +
             t("secondary_join") + "60" + t("mode") + "00" + t("flag_field") + "60" + t("count_field") + "60" +
             t("merge_fields") + "80" + t("field_map") + "80" + t("retain_envelope") + "f4" +
             t("primary_array_join") + "60" + t("array_field") + "60",
         165},
        {"default merge field", written(MergeField{}),
         "a3" + t("from") + "60" + t("to") + "60" + t("default_json") + "60", 25},
    });
    // CBOR stores a negative n as -1 - n, so the lowest 32-bit value becomes 2147483647, or 7f ff
    // ff ff, and still fits the four-byte form 3a. Just this entry is searched for, not the whole
    // record.
    EXPECT_NE(written(with<MultiReadMergeConfig>([](MultiReadMergeConfig& m) {
                  m.mode = std::numeric_limits<std::int32_t>::min();
              })).find(golden(t("mode") + "3a 7f ff ff ff")),
              std::string::npos);
}

// Unlike DatasetReadConfig or NamedReadFilter in the next test, these two records refuse unknown
// keys and have no defaults for missing fields. A short array is an error too.
TEST(DatasetReadConfigs, StrictRecordsNeedBothFields) {
    // The unknown key x comes after both required fields here and before them in the next string.
    // Both must fail alike, so the reader has to keep checking keys once it has what it needs.
    const std::string both_and_x = "a3" + t("column") + "60" + t("max_age_ms") + "00 61 78 00";
    const std::string x_and_both = "a3 61 78 00" + t("column") + "60" + t("max_age_ms") + "00";
    const std::string unknown = "`, expected `column` or `max_age_ms`";
    // An unknown key is reported ahead of missing fields, so a map holding just x names x and not
    // column. The byte key ff is not valid UTF-8 and shows in the message as the replacement
    // character, EF BF BD. In 83 60 00 00 the header and two elements take three bytes, hence
    // offset 3.
    check_reads<DatasetReadFreshness>({
        {"82 60 00", DatasetReadFreshness{}},
        {"a0", std::nullopt, "missing field `column`"},
        {"a1" + t("column") + "60", std::nullopt, "missing field `max_age_ms`"},
        {both_and_x, std::nullopt, "unknown field `x" + unknown},
        {x_and_both, std::nullopt, "unknown field `x" + unknown},
        {"a1 61 78 00", std::nullopt, "unknown field `x" + unknown},
        {"a1 02 00", std::nullopt, "invalid value: integer `2`, expected field index 0 <= i < 2"},
        {"a1 41 ff 00", std::nullopt, "unknown field `\xEF\xBF\xBD" + unknown},
        {"80", std::nullopt, "invalid length 0, expected struct DatasetReadFreshness with 2 elements"},
        {"81 60", std::nullopt, "invalid length 1, expected struct DatasetReadFreshness with 2 elements"},
        {"83 60 00 00", std::nullopt, "trailing data at offset 3"},
    });
    check_reads<NamedReadRequestCutoff>({
        {"82 60 00", NamedReadRequestCutoff{}},
        {"a0", std::nullopt, "missing field `request_param`"},
        {"a1" + t("request_param") + "60", std::nullopt, "missing field `unit_ms`"},
        {"a3" + t("request_param") + "60" + t("unit_ms") + "00" + t("extra") + "00", std::nullopt,
         "unknown field `extra`, expected `request_param` or `unit_ms`"},
        {"a1 61 78 00", std::nullopt, "unknown field `x`, expected `request_param` or `unit_ms`"},
        {"a1 41 ff 00", std::nullopt, "unknown field `\xEF\xBF\xBD`, expected `request_param` or `unit_ms`"},
        {"a1 02 00", std::nullopt, "invalid value: integer `2`, expected field index 0 <= i < 2"},
        {"80", std::nullopt, "invalid length 0, expected struct NamedReadRequestCutoff with 2 elements"},
        {"81 60", std::nullopt, "invalid length 1, expected struct NamedReadRequestCutoff with 2 elements"},
        {"83 60 00 00", std::nullopt, "trailing data at offset 3"},
    });
    // The filter fills in its own missing fields, but a cut-off inside it still needs both of its
    // own; the inner message comes out unchanged.
    check_reads<NamedReadFilter>({
        {"a1" + t("request_cutoff") + "a0", std::nullopt, "missing field `request_param`"},
    });
}

// An integer key is the zero-based position of a field, in the same order as the array form. Null
// (f6) empties an optional, but undefined (f7) is refused even there, with a message that also
// calls it null.
TEST(DatasetReadConfigs, ReadNullsKeysAndArrays) {
    const auto fresh = with<DatasetReadConfig>([](DatasetReadConfig& r) {
        r.dataset = "";
        r.freshness = DatasetReadFreshness{"ts", 500};
    });
    // Keys 6 and 200 (18 c8) lie past the six fields and are skipped with their values. A null
    // still counts as the field's first appearance, so a second freshness is a duplicate.
    // 9223372036854775808 is one above the signed 64-bit maximum, and the budget is unsigned, so
    // it cannot take -1.
    check_reads<DatasetReadConfig>({
        {"a1" + t("freshness") + "f6", DatasetReadConfig{}},
        {"a1" + t("partial_archive_budget_ms") + "f6", DatasetReadConfig{}},
        {"a1 01" + FRESHNESS, fresh},
        {"a2 06 a0 18 c8 00", DatasetReadConfig{}},
        {"82 60" + FRESHNESS, fresh},
        {"87 60 f6 80 00 00 f6 00", std::nullopt, "trailing data at offset 7"},
        {"a2" + t("freshness") + "f6" + t("freshness") + "f6", std::nullopt, "duplicate field `freshness`"},
        {"a1" + t("freshness") + "f7", std::nullopt, "invalid type: null, expected struct DatasetReadFreshness"},
        {"a1" + t("limit") + "f6", std::nullopt, "invalid type: null, expected i64"},
        {"a1" + t("dataset") + "f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1" + t("limit") + "1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a1 05 20", std::nullopt, "invalid value: integer `-1`, expected u64"},
    });
    // Nulls at indices 1 and 5 are read as absent and then left out on writing, so they do not
    // survive the round trip.
    EXPECT_EQ(written(read<DatasetReadConfig>("a2 01 f6 05 f6")), golden(DATASET_READ_DEFAULT));

    // An empty map under a stage key makes that stage present with defaults, whereas f6 leaves it
    // absent. A key may be a byte string: 48 and its eight bytes spell distinct. The nested value
    // under the unknown key x must be skipped whole before key 5 can be read as project.
    check_reads<DatasetReadStage>({
        {"a1 03 a0", with<DatasetReadStage>([](DatasetReadStage& s) { s.partitioned_limit.emplace(); })},
        {"a1 48 64697374696e6374 a0", with<DatasetReadStage>([](DatasetReadStage& s) { s.distinct.emplace(); })},
        {"a2 61 78 a1 61 79 82 a0 80 05 a0", with<DatasetReadStage>([](DatasetReadStage& s) { s.project.emplace(); })},
        {"82 f6 f6", DatasetReadStage{}},
        {"87 f6 f6 f6 f6 f6 f6 f6", std::nullopt, "trailing data at offset 7"},
        {"a2" + t("sort") + "f6" + t("sort") + "a0", std::nullopt, "duplicate field `sort`"},
        {"a1" + t("sort") + "f7", std::nullopt, "invalid type: null, expected struct OrderStage"},
        {"a1" + t("filter") + "f7", std::nullopt, "invalid type: null, expected struct FilterStage"},
        {"a1 20 f6", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"61 78", std::nullopt, "invalid type: string \"x\", expected struct DatasetReadStage"},
    });

    // Positions count the two leading optionals, so name is 2 and limit is 6. Thus 83 a0 60 61 6e
    // gives a default dataset read, an empty but present limit_param and the name n. Naming
    // filters by text and then by index 5 is the same field twice.
    check_reads<NamedReadConfig>({
        {"a1" + t("dataset") + "f6", NamedReadConfig{}},
        {"a1" + t("limit_param") + "f6", NamedReadConfig{}},
        {"a1" + t("name") + "44 6e616d65", with<NamedReadConfig>([](NamedReadConfig& n) { n.name = "name"; })},
        {"a2 02 61 6e 07 a0", with<NamedReadConfig>([](NamedReadConfig& n) { n.name = "n"; })},
        {"83 a0 60 61 6e", with<NamedReadConfig>([](NamedReadConfig& n) {
             n.dataset_read = DatasetReadConfig{};
             n.limit_param = "";
             n.name = "n";
         })},
        {"88 f6 f6 60 60 f6 80 00 00", std::nullopt, "trailing data at offset 8"},
        {"a2" + t("filters") + "80 05 80", std::nullopt, "duplicate field `filters`"},
        {"a1" + t("name") + "f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1" + t("limit") + "1b ff ff ff ff ff ff ff ff", std::nullopt,
         "invalid value: integer `18446744073709551615`, expected i64"},
        {"a1" + t("dataset_read") + "f7", std::nullopt, "invalid type: null, expected struct DatasetReadConfig"},
    });
    // Null under `dataset` is written back as null, under `limit_param` left out.
    EXPECT_EQ(written(read<NamedReadConfig>("a2 01 f6 04 f6")), golden("a5" + NAMED_READ_AFTER_OPTIONALS + "00"));

    // The 9a header announces 0x000f4240, one million reads, but two follow. Reading ends at
    // offset 9: two bytes up to the key, five for the array header and two for the elements.
    check_reads<NamedMultiReadConfig>({
        {"a2 03 a0 01 81 a0", NamedMultiReadConfig{"", {NamedReadConfig{}}, {}}},
        {"a1" + t("params") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + t("params") + "81 f6", std::nullopt, "invalid type: null, expected struct NamedRequestParam"},
        {"a1 02 9a 00 0f 42 40 a0 a0", std::nullopt, "EOF while parsing a value at offset 9"},
    });
    // Indices 0a to 0d are the four optionals and accept null; 0e is past the fourteen fields and
    // is skipped. A short array leaves the remaining fields at their defaults. A boolean does not
    // accept the integer 1.
    check_reads<NamedReadFilter>({
        {"a1" + t("value_map") + "f6", NamedReadFilter{}},
        {"a4 0a f6 0b f6 0c f6 0d f6", NamedReadFilter{}},
        {"83 60 01 02", with<NamedReadFilter>([](NamedReadFilter& f) {
             f.source = 1;
             f.fallback_source = 2;
         })},
        {"a2 0e a1 00 80 18 c8 00", NamedReadFilter{}},
        {"a1 01 3a 7f ff ff ff",
         with<NamedReadFilter>([](NamedReadFilter& f) { f.source = std::numeric_limits<std::int32_t>::min(); })},
        {"a2" + t("column") + "60 00 60", std::nullopt, "duplicate field `column`"},
        {"a1 01 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 05 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 0b f7", std::nullopt, "invalid type: null, expected a string"},
        {"a1 00 f6", std::nullopt, "invalid type: null, expected a string"},
        {"8f 60 00 00 60 60 f4 60 00 60 60 f6 f6 f6 f6 00", std::nullopt, "trailing data at offset 15"},
    });
    // A null read in a left-out field is left out again.
    EXPECT_EQ(written(read<NamedReadFilter>("a2 0a f6 0d f6")), golden("aa" + FILTER_ENTRIES));

    // Names match by exact case: the text key 64 4e616d65 spells Name and is skipped as unknown,
    // while the byte key 44 6e616d65 spells name and collides with the text key before it.
    check_reads<NamedRequestParam>({
        {"83 61 6e 07 09", with<NamedRequestParam>([](NamedRequestParam& p) {
             p.name = "n";
             p.source = 7;
             p.fallback_source = 9;
         })},
        {"a2 08 f6 0a f6", NamedRequestParam{}},
        {"a2 0b 61 78 64 4e616d65 f5", NamedRequestParam{}},
        {"a2" + t("name") + "60 44 6e616d65 60", std::nullopt, "duplicate field `name`"},
        {"a2" + t("min") + "f6" + t("min") + "01", std::nullopt, "duplicate field `min`"},
        {"a2 0a f6 0a f6", std::nullopt, "duplicate field `query_int_policy`"},
        {"a1 08 f7", std::nullopt, "invalid type: null, expected i64"},
        {"a1 01 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"8c 60 00 00 60 60 f4 60 00 f6 f6 f6 00", std::nullopt, "trailing data at offset 12"},
    });
    EXPECT_EQ(written(read<NamedRequestParam>("a1 0a f6")), golden("aa" + PARAM_ENTRIES));

    // Index 4 is mode, so giving it by name and again by number is a duplicate even when both
    // values are equal. The lists at 7 and 8 are not optional and refuse null.
    check_reads<MultiReadMergeConfig>({
        {"a1 04 20", with<MultiReadMergeConfig>([](MultiReadMergeConfig& m) { m.mode = -1; })},
        {"a2" + t("mode") + "00 04 00", std::nullopt, "duplicate field `mode`"},
        {"a1 04 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 09 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 07 61 78", std::nullopt, "invalid type: string \"x\", expected a sequence"},
        {"a1 07 f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1 08 81 f6", std::nullopt, "invalid type: null, expected struct MergeField"},
    });
}

TEST(DatasetReadConfigs, FillTheirInvocationSlots) {
    OperatorInvocation invocation;
    invocation.multi_read_merge = full_merge();
    // Pairing a full named read with a default one takes present and absent optionals through the
    // same round trip.
    invocation.named_multi_read = NamedMultiReadConfig{"p", {full_named_read(), NamedReadConfig{}}, {full_param()}};
    const auto bytes = schema_base::to_cbor(invocation);
    // A failed encoding must end the test here, because the next line dereferences the result.
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(schema_base::from_cbor<OperatorInvocation>(*bytes), invocation);

    // Slots are keyed by position: 06 is multi_read_merge and 15, decimal 21, is named_multi_read.
    // An empty map fills a slot with a default configuration, while undefined is refused.
    check_reads<OperatorInvocation>({
        {"a1 06 a0", with<OperatorInvocation>([](OperatorInvocation& o) { o.multi_read_merge.emplace(); })},
        {"a1 06 f7", std::nullopt, "invalid type: null, expected struct MultiReadMergeConfig"},
        {"a1 15 f7", std::nullopt, "invalid type: null, expected struct NamedMultiReadConfig"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
