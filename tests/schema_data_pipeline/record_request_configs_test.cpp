// Record submit, reduce and query configurations, request source and project
// configurations and the request validation kind: mixed absent-field policies, a strict
// record with its one field required, and a unit-variant union written as its bare name.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/operator_invocation.hpp"
#include "schema_data_pipeline/operators/record_query.hpp"
#include "schema_data_pipeline/operators/record_reduce.hpp"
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

// Fifteen entries for the head `af`, with `enum_values` and `omit_empty` null when absent. The two
// fields after them, `value_map` and `value_map_default`, are left out instead, so a case that
// sets them appends them and uses `b1`.
const std::string SUBMIT_FIELD_ENTRIES =
    t("field") + "60" + t("source") + "00" + t("key") + "60" + t("value") + "60" + t("value_type") + "00" +
    t("required") + "f4" + t("error") + "60" + t("trim") + "f4" + t("max_chars") + "00" + t("normalize") + "60" +
    t("generated") + "60" + t("generated_sources") + "80" + t("generated_prefix") + "60" + t("enum_values") + "f6" +
    t("omit_empty") + "f6";
// Seven entries shared by the request source and project records. The source puts `payload_column`
// and `body_json` before them, 9 in all or `a9`; the project puts only `payload_column`, 8 in all
// or `a8`.
const std::string REQUEST_TAIL = t("require_caller") + "f4" + t("caller_error") + "60" + t("require_body") + "f4" +
                                 t("body_error") + "60" + t("body_parse_error_prefix") + "60" +
                                 t("required_body_fields") + "80" + t("fields") + "80";
// Ends right after the key `source`, so a case can insert an integer in its encoded form and close
// the record with the five entries of the tail.
const std::string SOURCE_FIELD_HEAD = "a7" + t("field") + "60" + t("source");
const std::string SOURCE_FIELD_TAIL =
    t("key") + "60" + t("default_value") + "60" + t("required") + "f4" + t("error") + "60" + t("url_decode") + "f4";
// Field indexes 0 to 7. The text is cut here because `response_dataset`, index 8, is left out when
// absent and must be inserted between this part and the tail when present. The two input flags are
// written as null instead.
const std::string SUBMIT_CONFIG_ENTRIES =
    t("payload_column") + "60" + t("input_rows") + "f6" + t("input_response_json") + "f6" + t("dataset") + "60" +
    t("type_url") + "60" + t("fields") + "80" + t("primary_key_fields") + "80" + t("response_json") + "60";
// Indexes 9 to 13, which with the eight before them make the 13 entries of `ad`. `merge_existing`
// and `request_validation`, indexes 14 and 15, follow only when present.
const std::string SUBMIT_CONFIG_TAIL = t("response_fields") + "80" + t("body_object_required") + "f4" +
                                       t("body_error") + "60" + t("body_parse_error_prefix") + "60" +
                                       t("caller_error") + "60";
const std::string NAMED_READ_DEFAULT =
    "a5" + t("name") + "60" + t("spec_name") + "60" + t("dataset") + "f6" + t("filters") + "80" + t("limit") + "00";
// The names stand in the order of the variant indexes 0 to 3, the order in which the
// unknown-variant message lists them.
const char* const VALIDATION_NAMES =
    "`feed_collection_update_v1`, `feed_alert_update_v1`, `tenant_secret_write_v1`, `tenant_secret_delete_v1`";

// Positional over the 17 fields. The empty `enum_values`, the false `omit_empty` and the empty
// `value_map_default` are present values that must not be taken for absent ones.
RecordSubmitField full_submit_field() {
    return RecordSubmitField{"f", 1, "k", "v", 2, true, "e", true, -1, "lower", "uuid", {"a"}, "p",
                             std::vector<std::string>{}, false, std::vector<ParamOverlayValueMap>{{"x", "y"}}, ""};
}

// Positional over the 16 fields. The false `input_response_json` and the empty ninth argument,
// `response_dataset`, are present values. With the merge and the validation kind also set, none of
// the fields that can be left out is missing.
RecordSubmitConfig full_submit_config() {
    return RecordSubmitConfig{"p", true, false, "d", "type.example/r", {full_submit_field()}, {"id"}, "{}", "",
                              {RecordSubmitResponseField{"f", "k", "r", "", ""}}, true, "b", "x: ", "c",
                              RecordSubmitMerge{NamedReadConfig{}, {"a"}}, RequestValidationKind::TenantSecretWriteV1};
}

RequestSourceField full_source_field() { return RequestSourceField{"f", -1, "k", "d", true, "e", true}; }

TEST(RecordAndRequestConfigs, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<RecordSubmitConfig>{"struct RecordSubmitConfig", full_submit_config(), 16});
    check_conformance(ConformanceCase<RecordSubmitMerge>{
        "struct RecordSubmitMerge", RecordSubmitMerge{NamedReadConfig{}, {"a", "b"}}, 2});
    check_conformance(ConformanceCase<RecordReduceConfig>{
        "struct RecordReduceConfig", RecordReduceConfig{"sum", {NamedReadConfig{}}, {NamedReadConfig{}}, {"x"}}, 4});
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
    // Only this record gets the two extra flags here: it refuses unknown keys and reports a
    // missing `query`, where the others above skip the one and fill in defaults for the other.
    check_conformance(
        ConformanceCase<RecordQueryConfig>{"struct RecordQueryConfig", RecordQueryConfig{"q"}, 1, true, false});
}

TEST(RecordAndRequestConfigs, WriteEachFieldByItsOwnAbsentPolicy) {
    // Varies only `source`, to pass the steps of CBOR integer coding: 23 still fits the head
    // (`17`), 24 takes one more byte (`18 18`), 256 two (`19 01 00`) and the largest i32 four. A
    // negative n is stored as -1 - n under heads of its own, so -1 is `20`, -25 is `38 18` and the
    // smallest i32 is `3a 7f ff ff ff`.
    const auto source = [](std::int32_t code) {
        return written(RequestSourceField{"", code, "", "", false, "", false});
    };
    // The number closing some cases is the encoded size in bytes. For the default merge, the head
    // 1, the key `read` 5, its named read 43 and `fields` with an empty list 8 make 57. The first
    // validation name has 25 characters, more than the 23 a one-byte head can state, so its head
    // is spelt out as `78 19` and `substr(6)` drops the one that `t` produced.
    check_goldens({
        {"default submit config", written(RecordSubmitConfig{}), "ad" + SUBMIT_CONFIG_ENTRIES + SUBMIT_CONFIG_TAIL,
         202},
        {"submit config with its three left-out fields", written(with<RecordSubmitConfig>([](RecordSubmitConfig& c) {
             // The fields are set in the reverse of their written order, which does not change the
             // bytes: `response_dataset` still lands between the two parts and the validation kind
             // comes last. 13 + 3 entries give `b0`.
             c.request_validation = RequestValidationKind::FeedAlertUpdateV1;
             c.merge_existing = RecordSubmitMerge{};
             c.response_dataset = "";
         })),
         "b0" + SUBMIT_CONFIG_ENTRIES + t("response_dataset") + "60" + SUBMIT_CONFIG_TAIL + t("merge_existing") +
             "a2" + t("read") + NAMED_READ_DEFAULT + t("fields") + "80" + t("request_validation") +
             t("feed_alert_update_v1")},
        {"submit config with only its validation", written(with<RecordSubmitConfig>([](RecordSubmitConfig& c) {
             // One of the three left-out fields adds one entry, 14 in all or `ae`, and nothing
             // marks the places of the other two.
             c.request_validation = RequestValidationKind::TenantSecretDeleteV1;
         })),
         "ae" + SUBMIT_CONFIG_ENTRIES + SUBMIT_CONFIG_TAIL + t("request_validation") + t("tenant_secret_delete_v1")},
        {"default submit merge", written(RecordSubmitMerge{}),
         "a2" + t("read") + NAMED_READ_DEFAULT + t("fields") + "80", 57},
        {"default reduce", written(RecordReduceConfig{}),
         "a4" + t("reducer") + "60" + t("reads") + "80" + t("response_reads") + "80" + t("optional_reads") + "80", 49},
        {"first validation kind", written(RequestValidationKind::FeedCollectionUpdateV1),
         "78 19" + t("feed_collection_update_v1").substr(6)},
        {"last validation kind", written(RequestValidationKind::TenantSecretDeleteV1), t("tenant_secret_delete_v1")},
        {"default submit field", written(RecordSubmitField{}), "af" + SUBMIT_FIELD_ENTRIES, 158},
        {"submit field with its left-out pair", written(with<RecordSubmitField>([](RecordSubmitField& f) {
             // 15 + 2 entries give `b1`, and the empty list, being present, is written as `80`.
             // The next case cuts its bytes from the default text: it looks for the `00` directly
             // before `normalize`, because `00` also occurs earlier as the value of other fields,
             // and puts `20` for -1 in its place.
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
    // A variant may come as its name or index alone, as a map of one entry with null or undefined
    // as the value, or as a two-element array. A tag is passed over before a bare index but not
    // before an array. The map must state its length of one, so `a2` and the open-ended `bf` are
    // refused. Text is matched as a name, letter case included, so the text `2` is not index 2. In
    // `83 01 f6 f6` the pair is complete after three bytes, hence offset 3.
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
    // The value was read from an index in a map, yet it is written as its bare name, so the form
    // of the input is not kept.
    EXPECT_EQ(written(read<RequestValidationKind>("a1 01 f6")), golden(t("feed_alert_update_v1")));
}

TEST(RecordAndRequestConfigs, QueryIsStrictWithItsFieldRequired) {
    const auto limit_and_query = "a2" + t("query") + "60" + t("limit") + "00";
    const auto query_and_limit = "a2" + t("limit") + "00" + t("query") + "60";
    // The unknown `limit` is an error before or after `query`, and when `query` is missing too,
    // `limit` is still what gets reported. A byte string is taken as text if it is valid UTF-8:
    // `41 71` gives q, while `41 ff` fails. The surplus element is reported at offset 2 in the
    // array of stated length and at offset 3 in the open-ended one.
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
    const auto submit = [](auto set) { return with<RecordSubmitConfig>(set); };
    // Null makes an optional field absent, but undefined `f7` goes on to the inner type and fails.
    // `f4` for `input_rows` is a present false, `60` for `response_dataset` a present empty text
    // and `a0` for `merge_existing` a present default record. Index 15 is the last field, so 16 is
    // skipped with its value. A key may also be a byte string, here `4c` and 12 bytes. The array
    // `91` has 16 known values of one byte each, so the extra one stands at offset 17.
    check_reads<RecordSubmitConfig>({
        {"a0", RecordSubmitConfig{}},
        {"80", RecordSubmitConfig{}},
        {"a1" + t("request_validation") + "02",
         submit([](RecordSubmitConfig& c) { c.request_validation = RequestValidationKind::TenantSecretWriteV1; })},
        {"a1" + t("request_validation") + "f6", RecordSubmitConfig{}},
        {"a1" + t("response_dataset") + "f6", RecordSubmitConfig{}},
        {"a1" + t("response_dataset") + "60", submit([](RecordSubmitConfig& c) { c.response_dataset = ""; })},
        {"a1" + t("input_rows") + "f6", RecordSubmitConfig{}},
        {"a1" + t("input_rows") + "f4", submit([](RecordSubmitConfig& c) { c.input_rows = false; })},
        {"a1" + t("merge_existing") + "f6", RecordSubmitConfig{}},
        {"a1" + t("merge_existing") + "a0", submit([](RecordSubmitConfig& c) { c.merge_existing.emplace(); })},
        {"a1 0f 00",
         submit([](RecordSubmitConfig& c) { c.request_validation = RequestValidationKind::FeedCollectionUpdateV1; })},
        {"a1 10 00", RecordSubmitConfig{}},
        {"a1 4c 63616c6c65725f6572726f72 61 63", submit([](RecordSubmitConfig& c) { c.caller_error = "c"; })},
        {"84 60 f6 f5 61 64", submit([](RecordSubmitConfig& c) {
             // A null holds its position in an array: `input_rows` takes it, so the third value is
             // `input_response_json` and the fourth `dataset`. Fields past the end of the array
             // keep their defaults.
             c.input_response_json = true;
             c.dataset = "d";
         })},
        {"91 60 f6 f6 60 60 80 80 60 f6 80 f4 60 60 60 f6 f6 00", std::nullopt, "trailing data at offset 17"},
        {"a1" + t("input_rows") + "f7", std::nullopt, "invalid type: null, expected a boolean"},
        {"a1" + t("body_object_required") + "f6", std::nullopt, "invalid type: null, expected a boolean"},
        {"a1" + t("merge_existing") + "f7", std::nullopt, "invalid type: null, expected struct RecordSubmitMerge"},
    });
    // Nulls read back: the input flags are written as null, the left-out fields not at all.
    EXPECT_EQ(written(read<RecordSubmitConfig>("a5 01 f6 02 f6 08 f6 0e f6 0f f6")),
              golden("ad" + SUBMIT_CONFIG_ENTRIES + SUBMIT_CONFIG_TAIL));

    // Neither field is optional, so null is refused for both, although a field that is simply not
    // there gets its default.
    check_reads<RecordSubmitMerge>({
        {"a1" + t("read") + "f6", std::nullopt, "invalid type: null, expected struct NamedReadConfig"},
        {"a1" + t("fields") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"83 a0 80 00", std::nullopt, "trailing data at offset 3"},
    });
    // Index 1 and the name `reads` are one field, so using both is a duplicate even with empty
    // lists. A wrong element inside a list fails the whole record, with the element's expected
    // type in the message.
    check_reads<RecordReduceConfig>({
        {"a1" + t("reads") + "81 a0", RecordReduceConfig{"", {NamedReadConfig{}}, {}, {}}},
        {"82 61 72 80", RecordReduceConfig{"r", {}, {}, {}}},
        {"a1" + t("reads") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + t("reads") + "81 f5", std::nullopt, "invalid type: boolean `true`, expected struct NamedReadConfig"},
        {"a1" + t("optional_reads") + "82 61 78 01", std::nullopt, "invalid type: integer `1`, expected a string"},
        {"a1" + t("optional_reads") + "61 78", std::nullopt, "invalid type: string \"x\", expected a sequence"},
        {"a2" + t("reads") + "80 01 80", std::nullopt, "duplicate field `reads`"},
        {"85 60 80 80 80 00", std::nullopt, "trailing data at offset 5"},
    });

    // Null leaves `enum_values` absent, while `80` gives a present empty list. A field counts as
    // seen after a null, so the second `omit_empty` is a duplicate. Index 16 is the last field,
    // `value_map_default`, and 17 is skipped. The last `source` is 2^32, too wide for an i32, and
    // is refused rather than cut to its low 32 bits, which are 0.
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

    // Names match by exact spelling, so `Key`, `recordKey` and `record-key` are unknown and
    // skipped. A short array fills fields from the front, but a sixth value after the five fields
    // is an error.
    check_reads<RecordSubmitResponseField>({
        {"a1" + t("key") + "61 6b", RecordSubmitResponseField{"", "k", "", "", ""}},
        {"a3" + t("Key") + "60" + t("recordKey") + "60" + t("record-key") + "60", RecordSubmitResponseField{}},
        {"82 61 61 61 62", RecordSubmitResponseField{"a", "b", "", "", ""}},
        {"86 60 60 60 60 60 60", std::nullopt, "trailing data at offset 6"},
    });
    // The second position is `body_json`, a text, so `82 61 70 f5` fails here. Index 9 is one past
    // the last field and is skipped, even ahead of the known index 8, which is `fields`.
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
    // The bytes `82 61 70 f5`, refused by the request source, are valid here, because the second
    // position is `require_caller`. `body_json` is unknown to this record and may even repeat,
    // since the duplicate check covers known fields only.
    check_reads<RequestProjectConfig>({
        {"82 61 70 f5", with<RequestProjectConfig>([](RequestProjectConfig& c) {
             c.payload_column = "p";
             c.require_caller = true;
         })},
        {"a2" + t("body_json") + "60" + t("body_json") + "60", RequestProjectConfig{}},
    });
    // `1a 80 00 00 00` is 2147483648, one above the largest i32. A digit given as text is not
    // turned into a number.
    check_reads<RequestSourceField>({
        {"82 61 61 05", RequestSourceField{"a", 5, "", "", false, "", false}},
        {"a1 01 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 01 61 31", std::nullopt, "invalid type: string \"1\", expected i32"},
    });
    // `source` and `required` are fields of RequestSourceField but unknown to this record, so they
    // are skipped and the defaults remain. In `84`, the head and three known values put the
    // surplus element at offset 4.
    check_reads<RequiredBodyField>({
        {"a2" + t("source") + "00" + t("required") + "f5", RequiredBodyField{}},
        {"84 60 60 f5 f5", std::nullopt, "trailing data at offset 4"},
    });
}

TEST(RecordAndRequestConfigs, FillTheirInvocationSlots) {
    OperatorInvocation invocation;
    // The inner `{{}}` is a list of one default RequiredBodyField, so the round trip also covers a
    // record nested in a list in a slot.
    invocation.request_source = RequestSourceConfig{"p", "b", true, "", false, "", "", {{}}, {full_source_field()}};
    invocation.request_project = RequestProjectConfig{};
    invocation.record_submit = full_submit_config();
    invocation.record_reduce = RecordReduceConfig{"r", {}, {NamedReadConfig{}}, {}};
    invocation.record_query = RecordQueryConfig{"select"};
    const auto bytes = schema_base::to_cbor(invocation);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(schema_base::from_cbor<OperatorInvocation>(*bytes), invocation);

    // 0x11 is 17, `request_source`, and `18 18` is 24, `record_query`. Both errors come from the
    // slot's own record type: undefined is not taken as an absent slot, and the query record stays
    // strict inside an invocation that skips unknown keys of its own.
    check_reads<OperatorInvocation>({
        {"a1 11 f7", std::nullopt, "invalid type: null, expected struct RequestSourceConfig"},
        {"a1 18 18 a1 61 78 00", std::nullopt, "unknown field `x`, expected `query`"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
