#include "schema_data_pipeline/operators/record_submit.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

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

MORVANE_CBOR_DEFINE(RecordSubmitResponseField, record<RecordSubmitResponseField>("RecordSubmitResponseField",
    field("field", &RecordSubmitResponseField::field),
    field("key", &RecordSubmitResponseField::key),
    field("record_key", &RecordSubmitResponseField::record_key),
    field("default_json", &RecordSubmitResponseField::default_json),
    field("transform", &RecordSubmitResponseField::transform)));

}  // namespace morvane::schema_data_pipeline
