// The filter, paginate and envelope configuration with its parts, and the aggregate
// configuration. Absent optionals are null in the first family (but for `wrap_i32`) and
// left out in the aggregate.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/operator_invocation.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// The default envelope extra up to its two optional lists.
const std::string EXTRA_BEFORE_OPTIONALS =
    "ac" + entries({{"dataset", "60"}, {"tier_used", "60"}, {"rows_key", "60"}, {"total_key", "60"},
                    {"has_more_key", "60"}, {"object_value", "60"}, {"data_key", "60"}, {"extra_arrays", "80"},
                    {"echo_fields", "80"}, {"object_key", "60"}});

// The header b4 counts twenty entries: this record writes all its fields, with null for the seven
// absent optionals.
const std::string FILTER_DEFAULT =
    "b4" + entries({{"eq_filters", "80"}, {"neq_filters", "80"}, {"contains_filters", "80"}, {"sort", "f6"},
                    {"offset", "00"}, {"limit", "f6"}, {"array_key", "60"}, {"count_key", "60"}, {"mode", "00"},
                    {"scalar_count", "f6"}, {"single_object_empty_json", "60"}, {"envelope_extra", "f6"},
                    {"either_contains_filters", "80"}, {"in_filters", "f6"}, {"distinct_by", "f6"},
                    {"latest_by", "f6"}, {"source_array_key", "60"}, {"offset_field", "60"}, {"limit_field", "60"},
                    {"echo_input_fields", "80"}});

// The default aggregate's entries from `group_by` on.
const std::string AGGREGATE_AFTER_REDUCE =
    entries({{"group_by", "60"}, {"group_out_key", "60"}, {"group_as_array", "f4"}, {"group_key_out", "60"},
             {"count_key_out", "60"}, {"group_by_utc_day", "f4"}, {"group_records", "f4"},
             {"skip_empty_group_key", "f4"}});
// A complete record of 38 bytes. Placed in the aggregate's list it turns 80 into 81 and lifts the
// total from 135 to 173.
const std::string REDUCE_DEFAULT =
    "a5" + entries({{"out", "60"}, {"op", "00"}, {"field", "60"}, {"field2", "60"}, {"zero_reseed", "f4"}});

// extra_arrays pairs a filled entry with a default one whose filter is absent. distinct_arrays is
// present but empty, so it must come back as an empty list and not as null.
EnvelopeExtra full_extra() {
    return EnvelopeExtra{"ds", "hot", "rows", "total", "more", "{}", "data",
                         {NamedArray{"k", FieldValue{"f", "v"}, "n"}, NamedArray{}},
                         {SetConstField{"a", "1"}}, "obj",
                         std::vector<FieldRename>{},
                         std::vector<FieldRename>{{"a", "b"}}};
}

// Holds values that are easy to lose in a round trip: in_filters and distinct_by are present but
// empty, offset and mode are negative, and id stands twice in echo_input_fields, where repeats
// must be kept.
FilterPaginateEnvelopeConfig full_envelope_filter() {
    return FilterPaginateEnvelopeConfig{
        {FieldValue{"a", "1"}}, {FieldValue{"b", "2"}}, {}, SortSpec{"ts", true}, -3, 50, "items", "count", -1,
        ScalarCountConfig{"n", false}, "{}", full_extra(), {FieldValue{"c", "x"}}, std::vector<FieldValue>{}, "",
        "ts", "src", "off", "lim", {"id", "id"}};
}

// The empty first string is a present source_array_key, which must stay distinct from an absent
// one.
AggregateConfig full_aggregate() {
    return AggregateConfig{"", true, {AggregateReduce{"sum", -1, "x", "y", true}}, "g", "groups", true, "key",
                           "count", true, true, true};
}

// The counts include optionals that may be left out: 11 for the aggregate, whose default writes
// nine entries, and 2 for the scalar count, whose default writes one.
TEST(EnvelopeAndAggregate, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<FieldValue>{"struct FieldValue", {"a", "b"}, 2});
    check_conformance(ConformanceCase<SortSpec>{"struct SortSpec", {"a", true}, 2});
    check_conformance(ConformanceCase<NamedArray>{"struct NamedArray", {"k", FieldValue{"f", "v"}, "n"}, 3});
    check_conformance(ConformanceCase<EnvelopeExtra>{"struct EnvelopeExtra", full_extra(), 12});
    check_conformance(ConformanceCase<ScalarCountConfig>{"struct ScalarCountConfig", {"n", true}, 2});
    check_conformance(
        ConformanceCase<FilterPaginateEnvelopeConfig>{"struct FilterPaginateEnvelopeConfig", full_envelope_filter(), 20});
    check_conformance(ConformanceCase<AggregateReduce>{"struct AggregateReduce", {"o", -2, "f", "g", true}, 5});
    check_conformance(ConformanceCase<AggregateConfig>{"struct AggregateConfig", full_aggregate(), 11});
}

TEST(EnvelopeAndAggregate, WriteTheirGoldenBytes) {
    check_goldens({
        {"field value a / b", written(FieldValue{"a", "b"}), "a2" + t("field") + t("a") + t("value") + t("b"), 17},
        {"empty field value", written(FieldValue{}), "a2" + entries({{"field", "60"}, {"value", "60"}}), 15},
        {"sort a, descending", written(SortSpec{"a", true}), "a2" + t("field") + t("a") + t("desc") + "f5", 15},
        {"default sort", written(SortSpec{}), "a2" + entries({{"field", "60"}, {"desc", "f4"}}), 14},
        {"default envelope extra", written(EnvelopeExtra{}),
         EXTRA_BEFORE_OPTIONALS + entries({{"distinct_arrays", "f6"}, {"lift_fields", "f6"}}), 149},
        {"an empty list of distinct arrays",
         written(with<EnvelopeExtra>([](auto& e) { e.distinct_arrays.emplace(); })),
         EXTRA_BEFORE_OPTIONALS + entries({{"distinct_arrays", "80"}, {"lift_fields", "f6"}}), 0},
        {"default named array", written(NamedArray{}),
         "a3" + entries({{"key", "60"}, {"filter", "f6"}, {"count_key", "60"}}), 25},
        {"default filter configuration", written(FilterPaginateEnvelopeConfig{}), FILTER_DEFAULT, 275},
        {"default scalar count", written(ScalarCountConfig{}), "a1" + entries({{"count_field", "60"}}), 14},
        {"scalar count not wrapped", written(ScalarCountConfig{"", false}),
         "a2" + entries({{"count_field", "60"}, {"wrap_i32", "f4"}}), 24},
        {"default aggregate", written(AggregateConfig{}), "a9" + t("reduce") + "80" + AGGREGATE_AFTER_REDUCE, 135},
        {"aggregate with both optionals",
         written(with<AggregateConfig>([](auto& a) {
             // Both optionals are written ahead of reduce, and 9 + 2 entries make the header ab.
             // The empty key adds 18 bytes and the flag 17, taking 135 to 170. The next rows set
             // one at a time: an empty string or a false is still present and gets written.
             a.source_array_key = "";
             a.retain_envelope = true;
         })),
         "ab" + entries({{"source_array_key", "60"}, {"retain_envelope", "f5"}, {"reduce", "80"}}) +
             AGGREGATE_AFTER_REDUCE,
         170},
        {"aggregate with an empty source key", written(with<AggregateConfig>([](auto& a) { a.source_array_key = ""; })),
         "aa" + entries({{"source_array_key", "60"}, {"reduce", "80"}}) + AGGREGATE_AFTER_REDUCE, 153},
        {"aggregate keeping no envelope", written(with<AggregateConfig>([](auto& a) { a.retain_envelope = false; })),
         "aa" + entries({{"retain_envelope", "f4"}, {"reduce", "80"}}) + AGGREGATE_AFTER_REDUCE, 152},
        {"default reduction", written(AggregateReduce{}), REDUCE_DEFAULT, 38},
        {"aggregate with one default reduction",
         written(with<AggregateConfig>([](auto& a) { a.reduce = {AggregateReduce{}}; })),
         "a9" + t("reduce") + "81" + REDUCE_DEFAULT + AGGREGATE_AFTER_REDUCE, 173},
    });
}

TEST(EnvelopeAndAggregate, WriteIntegersInTheirShortestForm) {
    constexpr auto MAX64 = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN64 = std::numeric_limits<std::int64_t>::min();
    // The values sit at changes of width: 23 is the last to fit in the header byte, and 2^32 is
    // the first to need eight bytes. A negative n is stored as -1 - n, so -4294967296 becomes ff
    // ff ff ff and fits in four bytes, while the next lower value needs eight.
    const std::pair<std::int64_t, const char*> sixty_four[] = {
        {23, "17"},
        {24, "18 18"},
        {4294967295, "1a ff ff ff ff"},
        {4294967296, "1b 00 00 00 01 00 00 00 00"},
        {-4294967296, "3a ff ff ff ff"},
        {-4294967297, "3b 00 00 00 01 00 00 00 00"},
        {MAX64, "1b 7f ff ff ff ff ff ff ff"},
        {MIN64, "3b 7f ff ff ff ff ff ff ff"},
    };
    for (const auto& [value, bytes] : sixty_four) {
        // offset is a plain integer and limit an optional; giving both the same value shows that a
        // present optional is encoded with nothing around it.
        const auto config = with<FilterPaginateEnvelopeConfig>([&](auto& c) {
            c.offset = value;
            c.limit = value;
        });
        const auto all = written(config);
        // The key that follows each value pins its width, since a longer or shorter form would
        // move limit or array_key out of place.
        EXPECT_NE(all.find(golden(t("offset") + bytes + t("limit") + bytes + t("array_key"))), std::string::npos)
            << value;
        EXPECT_EQ(read<FilterPaginateEnvelopeConfig>(all.c_str()), config) << value;
    }

    // The same width rule for 32-bit codes: -25 is stored as 24 and so needs the extra byte, 38
    // 18.
    const std::pair<std::int32_t, const char*> codes[] = {
        {23, "17"},
        {24, "18 18"},
        {-1, "20"},
        {-25, "38 18"},
        {2147483647, "1a 7f ff ff ff"},
        {-2147483648, "3a 7f ff ff ff"},
    };
    for (const auto& [code, bytes] : codes) {
        EXPECT_NE(written(with<FilterPaginateEnvelopeConfig>([&](auto& c) { c.mode = code; }))
                      .find(golden(t("mode") + bytes + t("scalar_count"))),
                  std::string::npos)
            << code;
        // With op the whole record is compared, and the same text is then read back, so one string
        // checks both directions.
        const AggregateReduce reduce{"", code, "", "", false};
        const std::string all = "a5" + t("out") + "60" + t("op") + bytes +
                                entries({{"field", "60"}, {"field2", "60"}, {"zero_reseed", "f4"}});
        EXPECT_EQ(written(reduce), golden(all)) << code;
        EXPECT_EQ(read<AggregateReduce>(all.c_str()), reduce) << code;
    }
}

TEST(EnvelopeAndAggregate, FilterPartsReadStrictlyTyped) {
    // The surplus third element is reported at offset 5, after the header and two strings of two
    // bytes. The open-ended form 9f reports 6, one past the byte where its closing ff was due. The
    // key header 65 promises five bytes but three follow, so the input ends at 5. A byte string is
    // accepted as text when it is valid UTF-8, as 78 is and ff is not.
    check_reads<FieldValue>({
        {"81 61 78", FieldValue{"x", ""}},
        {"83 61 61 61 62 61 63", std::nullopt, "trailing data at offset 5"},
        {"9f 61 61 61 62 61 63 ff", std::nullopt, "trailing data at offset 6"},
        {"a2 65 66 69 65", std::nullopt, "EOF while parsing a value at offset 5"},
        {"1c", std::nullopt, "unassigned type at offset 1"},
        {"ff", std::nullopt, "unexpected code at offset 1"},
        {"a1 20 60", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"a1" + t("value") + "41 78", FieldValue{"", "x"}},
        {"a1" + t("value") + "41 ff", std::nullopt, "invalid value: byte array, expected a string"},
        {"a1" + t("value") + "01", std::nullopt, "invalid type: integer `1`, expected a string"},
    });
    // A boolean has to be f4 or f5: neither the integer 1 nor the text true is converted. desc is
    // not optional, so null and undefined are both refused.
    check_reads<SortSpec>({
        {"82 61 61 f5", SortSpec{"a", true}},
        {"83 61 61 f5 f5", std::nullopt, "trailing data at offset 4"},
        {"a1" + t("desc") + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1" + t("desc") + t("true"), std::nullopt, "invalid type: string \"true\", expected a boolean"},
        {"a1" + t("desc") + "f6", std::nullopt, "invalid type: null, expected a boolean"},
        {"a1" + t("desc") + "f7", std::nullopt, "invalid type: null, expected a boolean"},
    });
    // The array input stops after nine of twelve fields: seven strings, a list with one named
    // array, and an empty echo_fields. object_key and the two optional lists keep their defaults.
    // The inner f6 leaves that named array without a filter.
    check_reads<EnvelopeExtra>({
        {"a1" + t("lift_fields") + "f6", EnvelopeExtra{}},
        {"a1" + t("extra_arrays") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + t("distinct_arrays") + "f7", std::nullopt, "invalid type: null, expected a sequence"},
        {"a2" + t("extra_arrays") + "80 07 80", std::nullopt, "duplicate field `extra_arrays`"},
        {"89 61 31 61 32 61 33 61 34 61 35 61 36 61 37 81 83 61 6b f6 61 6e 80",
         EnvelopeExtra{"1", "2", "3", "4", "5", "6", "7", {NamedArray{"k", std::nullopt, "n"}}, {}, "",
                       std::nullopt, std::nullopt}},
    });
    // The second filter key is refused before its value is looked at: the ff after it could not be
    // read as a value, yet the error names the duplicate.
    check_reads<NamedArray>({
        {"a2" + t("filter") + "f6" + t("filter") + "ff", std::nullopt, "duplicate field `filter`"},
        {"a1" + t("filter") + "f7", std::nullopt, "invalid type: null, expected struct FieldValue"},
    });
}

TEST(EnvelopeAndAggregate, ConfigurationsReadNullOnlyForOptionals) {
    // Null suits in_filters, an optional, but not eq_filters, a plain list that has to be given as
    // 80 when empty. Index 5 is limit, so it collides with the name before it, and 13, decimal 19,
    // is echo_input_fields, the last of the twenty fields.
    check_reads<FilterPaginateEnvelopeConfig>({
        {"a1" + t("in_filters") + "f6", FilterPaginateEnvelopeConfig{}},
        {"a1" + t("eq_filters") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + t("scalar_count") + "f7", std::nullopt, "invalid type: null, expected struct ScalarCountConfig"},
        {"a1" + t("mode") + "1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1" + t("offset") + "1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a2" + t("sort") + "f6" + t("sort") + "a0", std::nullopt, "duplicate field `sort`"},
        {"a2" + t("limit") + "01 05 02", std::nullopt, "duplicate field `limit`"},
        {"85 80 80 80 f6 07", with<FilterPaginateEnvelopeConfig>([](auto& c) { c.offset = 7; })},
        {"a1 13 81" + t("e"), with<FilterPaginateEnvelopeConfig>([](auto& c) { c.echo_input_fields = {"e"}; })},
    });

    const std::string wrap_null = "a1" + t("wrap_i32") + "f6";
    // A null wrap_i32 is read as absent and then left out, so one entry remains. The optionals of
    // the enclosing filter configuration would be written back as null instead.
    EXPECT_EQ(written(read<ScalarCountConfig>(wrap_null.c_str())), golden("a1" + t("count_field") + "60"));
    check_reads<ScalarCountConfig>({
        {wrap_null, ScalarCountConfig{}},
        {"a1" + t("wrap_i32") + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"82 60 f5", ScalarCountConfig{"", true}},
    });

    // Both aggregate optionals accept null on reading but never write it, so the output equals
    // that of a default record.
    for (const char* key : {"source_array_key", "retain_envelope"}) {
        const std::string input = "a1" + t(key) + "f6";
        EXPECT_EQ(written(read<AggregateConfig>(input.c_str())), written(AggregateConfig{})) << key;
    }
    // In the array input, f6 leaves source_array_key absent, f5 sets retain_envelope, and 81 85
    // opens a list with one reduction, itself in array form: o, 2, f, g, false. The fields after
    // reduce keep their defaults.
    check_reads<AggregateConfig>({
        {"a1" + t("reduce") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + t("group_by") + "f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1" + t("group_records") + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a2" + t("retain_envelope") + "f6" + t("retain_envelope") + "f5", std::nullopt,
         "duplicate field `retain_envelope`"},
        {"a2" + t("group_by") + "60 03 60", std::nullopt, "duplicate field `group_by`"},
        {"83 f6 f5 81 85 61 6f 02 61 66 61 67 f4", with<AggregateConfig>([](auto& a) {
             a.retain_envelope = true;
             a.reduce = {AggregateReduce{"o", 2, "f", "g", false}};
         })},
    });
    // Reading accepts an integer wider than it needs to be: 1a 00 00 00 05 is 5, though writing
    // would give 05. field3 is no field of this record and is skipped with its value, despite its
    // likeness to field2.
    check_reads<AggregateReduce>({
        {"a1" + t("op") + "1a 00 00 00 05", AggregateReduce{"", 5, "", "", false}},
        {"a1" + t("op") + "1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a2" + t("field3") + t("x") + t("field2") + t("y"), AggregateReduce{"", 0, "", "y", false}},
    });
}

TEST(EnvelopeAndAggregate, FillTheirInvocationSlots) {
    OperatorInvocation invocation;
    invocation.name = "page";
    invocation.filter_paginate_envelope = full_envelope_filter();
    invocation.aggregate = full_aggregate();
    // Encoding and decoding each return a result that may hold an error, so both are asserted
    // before being dereferenced.
    const auto bytes = schema_base::to_cbor(invocation);
    ASSERT_TRUE(bytes) << bytes.error().display();
    const auto back = schema_base::from_cbor<OperatorInvocation>(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, invocation);

    // Slot 7 is the aggregate. Undefined does not count as an empty slot, and the message names
    // the type expected there.
    EXPECT_EQ(read_error<OperatorInvocation>("a1 07 f7"), "invalid type: null, expected struct AggregateConfig");
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
