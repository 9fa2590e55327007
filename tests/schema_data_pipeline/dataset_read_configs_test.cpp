// Dataset read, named read and multi-read configurations: mixed absent-field policies
// (left out, or written as null), the two strict records with required fields, and the
// multi-read merge in its invocation slot.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/operator_invocation.hpp"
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
const std::string PARAM_ENTRIES = t("name") + "60" + t("source") + "00" + t("fallback_source") + "00" + t("key") +
                                  "60" + t("default_value") + "60" + t("required") + "f4" + t("error") + "60" +
                                  t("value_type") + "00" + t("min") + "f6" + t("max") + "f6";
const std::string CUTOFF = "a2" + t("request_param") + "61 72" + t("unit_ms");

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

TEST(DatasetReadConfigs, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<NamedReadFilter>{"struct NamedReadFilter", full_filter(), 14});
    check_conformance(ConformanceCase<NamedReadRequestCutoff>{
        "struct NamedReadRequestCutoff", NamedReadRequestCutoff{"since", -1}, 2, true, false});
    check_conformance(ConformanceCase<NamedRequestParam>{"struct NamedRequestParam", full_param(), 11});
    check_conformance(ConformanceCase<MultiReadMergeConfig>{"struct MultiReadMergeConfig", full_merge(), 12});
    check_conformance(ConformanceCase<MergeField>{"struct MergeField", MergeField{"x", "y", "{}"}, 3});
}

TEST(DatasetReadConfigs, WriteEachFieldByItsOwnAbsentPolicy) {
    const auto filter_with = [](auto set) { return written(with<NamedReadFilter>(set)); };
    check_goldens({
        {"default filter", written(NamedReadFilter{}), "aa" + FILTER_ENTRIES, 118},
        {"filter with its four optionals, in order",
         filter_with([](NamedReadFilter& f) {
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
    EXPECT_NE(written(with<MultiReadMergeConfig>([](MultiReadMergeConfig& m) {
                  m.mode = std::numeric_limits<std::int32_t>::min();
              })).find(golden(t("mode") + "3a 7f ff ff ff")),
              std::string::npos);
}

TEST(DatasetReadConfigs, StrictRecordsNeedBothFields) {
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
    check_reads<NamedReadFilter>({
        {"a1" + t("request_cutoff") + "a0", std::nullopt, "missing field `request_param`"},
    });
}

TEST(DatasetReadConfigs, ReadNullsKeysAndArrays) {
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
    const auto bytes = schema_base::to_cbor(invocation);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(schema_base::from_cbor<OperatorInvocation>(*bytes), invocation);

    check_reads<OperatorInvocation>({
        {"a1 06 a0", with<OperatorInvocation>([](OperatorInvocation& o) { o.multi_read_merge.emplace(); })},
        {"a1 06 f7", std::nullopt, "invalid type: null, expected struct MultiReadMergeConfig"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
