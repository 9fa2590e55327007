/*
 * Maps the two request-to-row configurations to CBOR. Both are built from the same two parts, a
 * list of required body fields and a list of output fields with their sources, so those parts are
 * defined once and nested in each. Caller and body checks are carried as flags with their error
 * texts; none is carried out here.
 */
#include "schema_data_pipeline/operators/request_configs.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Has no `required` flag, unlike RequestSourceField, because being listed in
// `required_body_fields` already says so.
MORVANE_CBOR_DEFINE(RequiredBodyField, record<RequiredBodyField>("RequiredBodyField",
    field("field", &RequiredBodyField::field),
    field("error", &RequiredBodyField::error),
    field("require_string", &RequiredBodyField::require_string)));

// Serves both configurations below, so a key changed here changes the wire form of each.
MORVANE_CBOR_DEFINE(RequestSourceField, record<RequestSourceField>("RequestSourceField",
    field("field", &RequestSourceField::field),
    field("source", &RequestSourceField::source),
    field("key", &RequestSourceField::key),
    field("default_value", &RequestSourceField::default_value),
    field("required", &RequestSourceField::required),
    field("error", &RequestSourceField::error),
    field("url_decode", &RequestSourceField::url_decode)));

// `body_json` is a string member, carried as text and not parsed here.
MORVANE_CBOR_DEFINE(RequestSourceConfig, record<RequestSourceConfig>("RequestSourceConfig",
    field("payload_column", &RequestSourceConfig::payload_column),
    field("body_json", &RequestSourceConfig::body_json),
    field("require_caller", &RequestSourceConfig::require_caller),
    field("caller_error", &RequestSourceConfig::caller_error),
    field("require_body", &RequestSourceConfig::require_body),
    field("body_error", &RequestSourceConfig::body_error),
    field("body_parse_error_prefix", &RequestSourceConfig::body_parse_error_prefix),
    field("required_body_fields", &RequestSourceConfig::required_body_fields),
    field("fields", &RequestSourceConfig::fields)));

// The keys shared with RequestSourceConfig are listed again, not inherited; a change to one must
// be repeated in the other to keep them aligned.
MORVANE_CBOR_DEFINE(RequestProjectConfig, record<RequestProjectConfig>("RequestProjectConfig",
    field("payload_column", &RequestProjectConfig::payload_column),
    field("require_caller", &RequestProjectConfig::require_caller),
    field("caller_error", &RequestProjectConfig::caller_error),
    field("require_body", &RequestProjectConfig::require_body),
    field("body_error", &RequestProjectConfig::body_error),
    field("body_parse_error_prefix", &RequestProjectConfig::body_parse_error_prefix),
    field("required_body_fields", &RequestProjectConfig::required_body_fields),
    field("fields", &RequestProjectConfig::fields)));

}  // namespace morvane::schema_data_pipeline
