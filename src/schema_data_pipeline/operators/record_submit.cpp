/*
 * Maps the submit configuration and its nested parts to CBOR. RecordSubmitConfig is the root: it
 * holds the submitted fields, the response fields, an optional merge and an optional validation
 * kind, each with its own definition here. The settings for trimming, generating and validating
 * are only carried, not acted on. Absent optionals take two forms, null for some and a left-out
 * key for others, so adding or removing a `skip_if_none()` changes what is written although the
 * structs still compare equal.
 */
#include "schema_data_pipeline/operators/record_submit.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Each `unit<N>` number must equal the enumerator's value, since the number links the two:
// TenantSecretWriteV1 is 2 and so is written as "tenant_secret_write_v1". The text is the wire
// form, so renaming an enumerator is harmless to stored data while editing a text is not.
MORVANE_CBOR_DEFINE(RequestValidationKind, variants<RequestValidationKind>("RequestValidationKind",
    unit<0>("feed_collection_update_v1"),
    unit<1>("feed_alert_update_v1"),
    unit<2>("tenant_secret_write_v1"),
    unit<3>("tenant_secret_delete_v1")));

// `enum_values` and `omit_empty` are written as null when absent; `value_map` and
// `value_map_default` are left out.
MORVANE_CBOR_DEFINE(RecordSubmitField, record<RecordSubmitField>("RecordSubmitField",
    field("field", &RecordSubmitField::field),
    field("source", &RecordSubmitField::source),
    field("key", &RecordSubmitField::key),
    field("value", &RecordSubmitField::value),
    field("value_type", &RecordSubmitField::value_type),
    field("required", &RecordSubmitField::required),
    field("error", &RecordSubmitField::error),
    field("trim", &RecordSubmitField::trim),
    field("max_chars", &RecordSubmitField::max_chars),
    field("normalize", &RecordSubmitField::normalize),
    field("generated", &RecordSubmitField::generated),
    field("generated_sources", &RecordSubmitField::generated_sources),
    field("generated_prefix", &RecordSubmitField::generated_prefix),
    field("enum_values", &RecordSubmitField::enum_values),
    field("omit_empty", &RecordSubmitField::omit_empty),
    field("value_map", &RecordSubmitField::value_map).skip_if_none(),
    field("value_map_default", &RecordSubmitField::value_map_default).skip_if_none()));

// `default_json` is a string member, so its JSON travels as text and is not parsed on reading; a
// malformed default is not noticed at this point.
MORVANE_CBOR_DEFINE(RecordSubmitResponseField, record<RecordSubmitResponseField>("RecordSubmitResponseField",
    field("field", &RecordSubmitResponseField::field),
    field("key", &RecordSubmitResponseField::key),
    field("record_key", &RecordSubmitResponseField::record_key),
    field("default_json", &RecordSubmitResponseField::default_json),
    field("transform", &RecordSubmitResponseField::transform)));

// `read` nests a whole NamedReadConfig rather than naming a read listed elsewhere. Neither member
// is optional: having no merge is expressed one level up, by leaving out `merge_existing`.
MORVANE_CBOR_DEFINE(RecordSubmitMerge, record<RecordSubmitMerge>("RecordSubmitMerge",
    field("read", &RecordSubmitMerge::read),
    field("fields", &RecordSubmitMerge::fields)));

// The two input flags are written as null when absent; `response_dataset`,
// `merge_existing` and `request_validation` are left out.
MORVANE_CBOR_DEFINE(RecordSubmitConfig, record<RecordSubmitConfig>("RecordSubmitConfig",
    field("payload_column", &RecordSubmitConfig::payload_column),
    field("input_rows", &RecordSubmitConfig::input_rows),
    field("input_response_json", &RecordSubmitConfig::input_response_json),
    field("dataset", &RecordSubmitConfig::dataset),
    field("type_url", &RecordSubmitConfig::type_url),
    field("fields", &RecordSubmitConfig::fields),
    field("primary_key_fields", &RecordSubmitConfig::primary_key_fields),
    field("response_json", &RecordSubmitConfig::response_json),
    field("response_dataset", &RecordSubmitConfig::response_dataset).skip_if_none(),
    field("response_fields", &RecordSubmitConfig::response_fields),
    field("body_object_required", &RecordSubmitConfig::body_object_required),
    field("body_error", &RecordSubmitConfig::body_error),
    field("body_parse_error_prefix", &RecordSubmitConfig::body_parse_error_prefix),
    field("caller_error", &RecordSubmitConfig::caller_error),
    field("merge_existing", &RecordSubmitConfig::merge_existing).skip_if_none(),
    field("request_validation", &RecordSubmitConfig::request_validation).skip_if_none()));

}  // namespace morvane::schema_data_pipeline
