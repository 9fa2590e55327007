// Record submit fields, request source and project configurations, the request
// validation kind and the record query: mixed absent-field policies, a strict record
// with its one field required, and a unit-variant union written as its bare name.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/operator_invocation.hpp"
#include "schema_data_pipeline/operators/record_query.hpp"
#include "schema_data_pipeline/operators/record_submit.hpp"
#include "schema_data_pipeline/operators/request_configs.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

const std::string SUBMIT_FIELD_ENTRIES =
    t("field") + "60" + t("source") + "00" + t("key") + "60" + t("value") + "60" + t("value_type") + "00" +
    t("required") + "f4" + t("error") + "60" + t("trim") + "f4" + t("max_chars") + "00" + t("normalize") + "60" +
    t("generated") + "60" + t("generated_sources") + "80" + t("generated_prefix") + "60" + t("enum_values") + "f6" +
    t("omit_empty") + "f6";
const std::string REQUEST_TAIL = t("require_caller") + "f4" + t("caller_error") + "60" + t("require_body") + "f4" +
                                 t("body_error") + "60" + t("body_parse_error_prefix") + "60" +
                                 t("required_body_fields") + "80" + t("fields") + "80";
const std::string SOURCE_FIELD_HEAD = "a7" + t("field") + "60" + t("source");
const std::string SOURCE_FIELD_TAIL =
    t("key") + "60" + t("default_value") + "60" + t("required") + "f4" + t("error") + "60" + t("url_decode") + "f4";
const char* const VALIDATION_NAMES =
    "`feed_collection_update_v1`, `feed_alert_update_v1`, `tenant_secret_write_v1`, `tenant_secret_delete_v1`";

RecordSubmitField full_submit_field() {
    return RecordSubmitField{"f", 1, "k", "v", 2, true, "e", true, -1, "lower", "uuid", {"a"}, "p",
                             std::vector<std::string>{}, false, std::vector<ParamOverlayValueMap>{{"x", "y"}}, ""};
}

RequestSourceField full_source_field() { return RequestSourceField{"f", -1, "k", "d", true, "e", true}; }

TEST(RecordAndRequestConfigs, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<RecordSubmitField>{"struct RecordSubmitField", full_submit_field(), 17});
    check_conformance(ConformanceCase<RecordSubmitResponseField>{
        "struct RecordSubmitResponseField", RecordSubmitResponseField{"f", "k", "r", "null", "upper"}, 5});
    check_conformance(ConformanceCase<RequestSourceConfig>{
        "struct RequestSourceConfig",
        RequestSourceConfig{"p", "{}", true, "c", true, "b", "x: ", {RequiredBodyField{"id", "e", true}},
                            {full_source_field()}},
        9});
    check_conformance(ConformanceCase<RequestProjectConfig>{
        "struct RequestProjectConfig",
        RequestProjectConfig{"p", true, "c", false, "b", "x: ", {RequiredBodyField{}}, {full_source_field()}}, 8});
    check_conformance(ConformanceCase<RequestSourceField>{"struct RequestSourceField", full_source_field(), 7});
    check_conformance(
        ConformanceCase<RequiredBodyField>{"struct RequiredBodyField", RequiredBodyField{"id", "e", true}, 3});
    check_conformance(
        ConformanceCase<RecordQueryConfig>{"struct RecordQueryConfig", RecordQueryConfig{"q"}, 1, true, false});
}

TEST(RecordAndRequestConfigs, WriteEachFieldByItsOwnAbsentPolicy) {
    const auto source = [](std::int32_t code) {
        return written(RequestSourceField{"", code, "", "", false, "", false});
    };
    check_goldens({
        {"first validation kind", written(RequestValidationKind::FeedCollectionUpdateV1),
         "78 19" + t("feed_collection_update_v1").substr(6)},
        {"last validation kind", written(RequestValidationKind::TenantSecretDeleteV1), t("tenant_secret_delete_v1")},
        {"default submit field", written(RecordSubmitField{}), "af" + SUBMIT_FIELD_ENTRIES, 158},
        {"submit field with its left-out pair", written(with<RecordSubmitField>([](RecordSubmitField& f) {
             f.value_map_default = "d";
             f.value_map = std::vector<ParamOverlayValueMap>{};
         })),
         "b1" + SUBMIT_FIELD_ENTRIES + t("value_map") + "80" + t("value_map_default") + "61 64"},
        {"max_chars -1",
         written(with<RecordSubmitField>([](RecordSubmitField& f) { f.max_chars = -1; })),
         "af" + SUBMIT_FIELD_ENTRIES.substr(0, SUBMIT_FIELD_ENTRIES.find("00" + t("normalize"))) + "20" +
             SUBMIT_FIELD_ENTRIES.substr(SUBMIT_FIELD_ENTRIES.find(t("normalize")))},
        {"default response field", written(RecordSubmitResponseField{}),
         "a5" + t("field") + "60" + t("key") + "60" + t("record_key") + "60" + t("default_json") + "60" +
             t("transform") + "60",
         50},
        {"default request source", written(RequestSourceConfig{}),
         "a9" + t("payload_column") + "60" + t("body_json") + "60" + REQUEST_TAIL, 139},
        {"default request project", written(RequestProjectConfig{}), "a8" + t("payload_column") + "60" + REQUEST_TAIL,
         128},
        {"default required body field", written(RequiredBodyField{}),
         "a3" + t("field") + "60" + t("error") + "60" + t("require_string") + "f4", 31},
        {"default request field", written(RequestSourceField{}), SOURCE_FIELD_HEAD + "00" + SOURCE_FIELD_TAIL, 65},
        {"source 23", source(23), SOURCE_FIELD_HEAD + "17" + SOURCE_FIELD_TAIL},
        {"source 24", source(24), SOURCE_FIELD_HEAD + "18 18" + SOURCE_FIELD_TAIL},
        {"source -1", source(-1), SOURCE_FIELD_HEAD + "20" + SOURCE_FIELD_TAIL},
        {"source -25", source(-25), SOURCE_FIELD_HEAD + "38 18" + SOURCE_FIELD_TAIL},
        {"source 256", source(256), SOURCE_FIELD_HEAD + "19 01 00" + SOURCE_FIELD_TAIL},
        {"largest source", source(std::numeric_limits<std::int32_t>::max()),
         SOURCE_FIELD_HEAD + "1a 7f ff ff ff" + SOURCE_FIELD_TAIL},
        {"smallest source", source(std::numeric_limits<std::int32_t>::min()),
         SOURCE_FIELD_HEAD + "3a 7f ff ff ff" + SOURCE_FIELD_TAIL},
        {"query with an empty text", written(RecordQueryConfig{}), "a1" + t("query") + "60", 8},
    });
}

TEST(RecordAndRequestConfigs, ValidationKindReadsEveryUnionForm) {
    const std::string unknown = std::string(", expected one of ") + VALIDATION_NAMES;
    check_reads<RequestValidationKind>({
        {t("feed_alert_update_v1"), RequestValidationKind::FeedAlertUpdateV1},
        {"01", RequestValidationKind::FeedAlertUpdateV1},
        {"a1 01 f6", RequestValidationKind::FeedAlertUpdateV1},
        {"a1 01 f7", RequestValidationKind::FeedAlertUpdateV1},
        {"82 01 f6", RequestValidationKind::FeedAlertUpdateV1},
        {"9f 01 f6 ff", RequestValidationKind::FeedAlertUpdateV1},
        {"c1 01", RequestValidationKind::FeedAlertUpdateV1},
        {"04", std::nullopt, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {t("Feed_Alert_Update_V1"), std::nullopt, "unknown variant `Feed_Alert_Update_V1`" + unknown},
        {"60", std::nullopt, "unknown variant ``" + unknown},
        {"61 32", std::nullopt, "unknown variant `2`" + unknown},
        {"a2 01 f6 02 f6", std::nullopt, "invalid type: map, expected variant identifier"},
        {"bf 01 f6 ff", std::nullopt, "invalid type: map, expected variant identifier"},
        {"c1 82 01 f6", std::nullopt, "invalid type: sequence, expected variant identifier"},
        {"80", std::nullopt, "array too short at offset 1"},
        {"81 01", std::nullopt, "array too long at offset 2"},
        {"9f 01 ff", std::nullopt, "array too long at offset 2"},
        {"83 01 f6 f6", std::nullopt, "trailing data at offset 3"},
        {"a1 01 f5", std::nullopt, "invalid type: boolean `true`, expected unit"},
        {"f7", std::nullopt, "invalid type: null, expected variant identifier"},
        {"9c", std::nullopt, "unassigned type at offset 1"},
    });
    EXPECT_EQ(written(read<RequestValidationKind>("a1 01 f6")), golden(t("feed_alert_update_v1")));
}

TEST(RecordAndRequestConfigs, QueryIsStrictWithItsFieldRequired) {
    const auto limit_and_query = "a2" + t("query") + "60" + t("limit") + "00";
    const auto query_and_limit = "a2" + t("limit") + "00" + t("query") + "60";
    check_reads<RecordQueryConfig>({
        {"a1 00 60", RecordQueryConfig{}},
        {"81 61 71", RecordQueryConfig{"q"}},
        {"a1" + t("query") + "41 71", RecordQueryConfig{"q"}},
        {"a0", std::nullopt, "missing field `query`"},
        {"80", std::nullopt, "invalid length 0, expected struct RecordQueryConfig with 1 element"},
        {limit_and_query, std::nullopt, "unknown field `limit`, expected `query`"},
        {query_and_limit, std::nullopt, "unknown field `limit`, expected `query`"},
        {"a1" + t("limit") + "00", std::nullopt, "unknown field `limit`, expected `query`"},
        {"a1 01 60", std::nullopt, "invalid value: integer `1`, expected field index 0 <= i < 1"},
        {"82 60 60", std::nullopt, "trailing data at offset 2"},
        {"9f 60 60 ff", std::nullopt, "trailing data at offset 3"},
        {"9f 60", std::nullopt, "EOF while parsing an array at offset 2"},
        {"a2" + t("query") + "60" + t("query") + "60", std::nullopt, "duplicate field `query`"},
        {"a1" + t("query") + "f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1" + t("query") + "41 ff", std::nullopt, "invalid value: byte array, expected a string"},
    });
}

TEST(RecordAndRequestConfigs, ReadNullsKeysAndArrays) {
    check_reads<RecordSubmitField>({
        {"a1" + t("enum_values") + "f6", RecordSubmitField{}},
        {"a1" + t("enum_values") + "80",
         with<RecordSubmitField>([](RecordSubmitField& f) { f.enum_values = std::vector<std::string>{}; })},
        {"a1" + t("value_map") + "f6", RecordSubmitField{}},
        {"a1 10 61 64", with<RecordSubmitField>([](RecordSubmitField& f) { f.value_map_default = "d"; })},
        {"a1 11 61 64", RecordSubmitField{}},
        {"a2" + t("omit_empty") + "f6" + t("omit_empty") + "f5", std::nullopt, "duplicate field `omit_empty`"},
        {"a1" + t("required") + "f7", std::nullopt, "invalid type: null, expected a boolean"},
        {"a1" + t("source") + "1b 00 00 00 01 00 00 00 00", std::nullopt,
         "invalid value: integer `4294967296`, expected i32"},
    });
    // Null in a written-as-null field is written back as null, in a left-out one left out.
    EXPECT_EQ(written(read<RecordSubmitField>("a2 0d f6 0f f6")), golden("af" + SUBMIT_FIELD_ENTRIES));

    check_reads<RecordSubmitResponseField>({
        {"a1" + t("key") + "61 6b", RecordSubmitResponseField{"", "k", "", "", ""}},
        {"a3" + t("Key") + "60" + t("recordKey") + "60" + t("record-key") + "60", RecordSubmitResponseField{}},
        {"82 61 61 61 62", RecordSubmitResponseField{"a", "b", "", "", ""}},
        {"86 60 60 60 60 60 60", std::nullopt, "trailing data at offset 6"},
    });
    check_reads<RequestSourceConfig>({
        {"83 61 70 61 62 f5", with<RequestSourceConfig>([](RequestSourceConfig& c) {
             c.payload_column = "p";
             c.body_json = "b";
             c.require_caller = true;
         })},
        {"a2 09 a0 08 81 a0", with<RequestSourceConfig>([](RequestSourceConfig& c) { c.fields = {{}}; })},
        {"82 61 70 f5", std::nullopt, "invalid type: boolean `true`, expected a string"},
        {"a2" + t("body_json") + "60" + t("body_json") + "60", std::nullopt, "duplicate field `body_json`"},
        {"a1" + t("require_body") + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1" + t("fields") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + t("fields") + "a0", std::nullopt, "invalid type: map, expected a sequence"},
        {"a1 08 9f a0 a0 ff", with<RequestSourceConfig>([](RequestSourceConfig& c) { c.fields = {{}, {}}; })},
    });
    check_reads<RequestProjectConfig>({
        {"82 61 70 f5", with<RequestProjectConfig>([](RequestProjectConfig& c) {
             c.payload_column = "p";
             c.require_caller = true;
         })},
        {"a2" + t("body_json") + "60" + t("body_json") + "60", RequestProjectConfig{}},
    });
    check_reads<RequestSourceField>({
        {"82 61 61 05", RequestSourceField{"a", 5, "", "", false, "", false}},
        {"a1 01 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 01 61 31", std::nullopt, "invalid type: string \"1\", expected i32"},
    });
    check_reads<RequiredBodyField>({
        {"a2" + t("source") + "00" + t("required") + "f5", RequiredBodyField{}},
        {"84 60 60 f5 f5", std::nullopt, "trailing data at offset 4"},
    });
}

TEST(RecordAndRequestConfigs, FillTheirInvocationSlots) {
    OperatorInvocation invocation;
    invocation.request_source = RequestSourceConfig{"p", "b", true, "", false, "", "", {{}}, {full_source_field()}};
    invocation.request_project = RequestProjectConfig{};
    invocation.record_query = RecordQueryConfig{"select"};
    const auto bytes = schema_base::to_cbor(invocation);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(schema_base::from_cbor<OperatorInvocation>(*bytes), invocation);

    check_reads<OperatorInvocation>({
        {"a1 11 f7", std::nullopt, "invalid type: null, expected struct RequestSourceConfig"},
        {"a1 18 18 a1 61 78 00", std::nullopt, "unknown field `x`, expected `query`"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
