/*
 * Defines the CBOR map form of the HTTP-facing operator configurations, from small element records
 * up to the forwarded stream and the route handlers. `ProcessField` and `ParamNormalize` are
 * nested as list elements in larger records, so a change to either also changes the messages that
 * hold it. Plain texts have no absent state: a missing key and a written empty text both read back
 * as "". Only optional members can tell the two apart.
 */
#include "schema_data_pipeline/operators/http_configs.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// `kind` is written as a bare integer, so renumbering the codes would change the meaning of
// messages already written.
MORVANE_CBOR_DEFINE(ProcessField, record<ProcessField>("ProcessField",
    field("field", &ProcessField::field),
    field("kind", &ProcessField::kind),
    field("literal", &ProcessField::literal)));

// `body_json` and `raw_body` are independent keys and both are written even when one is empty; the
// record itself does not make them exclusive.
MORVANE_CBOR_DEFINE(StaticSourceConfig, record<StaticSourceConfig>("StaticSourceConfig",
    field("body_json", &StaticSourceConfig::body_json),
    field("process_fields", &StaticSourceConfig::process_fields),
    field("raw_body", &StaticSourceConfig::raw_body),
    field("content_type", &StaticSourceConfig::content_type)));

// The two statuses are plain integers, so a message without them reads as 0 and 0. No range is
// checked in this definition.
MORVANE_CBOR_DEFINE(ConditionalStatusConfig, record<ConditionalStatusConfig>("ConditionalStatusConfig",
    field("matched_status", &ConditionalStatusConfig::matched_status),
    field("unmatched_status", &ConditionalStatusConfig::unmatched_status),
    field("status_key", &ConditionalStatusConfig::status_key),
    field("matched_body_json", &ConditionalStatusConfig::matched_body_json),
    field("unmatched_body_json", &ConditionalStatusConfig::unmatched_body_json),
    field("body_key", &ConditionalStatusConfig::body_key)));

// `hex_utf8` has no skip rule, so its three states are written as null, false and true. Adding one
// would change the entry count from 4 to 3 when it is absent.
MORVANE_CBOR_DEFINE(UnwrapJsonFieldConfig, record<UnwrapJsonFieldConfig>("UnwrapJsonFieldConfig",
    field("field", &UnwrapJsonFieldConfig::field),
    field("default_json", &UnwrapJsonFieldConfig::default_json),
    field("missing_error", &UnwrapJsonFieldConfig::missing_error),
    field("hex_utf8", &UnwrapJsonFieldConfig::hex_utf8)));

// An absent `strip_prefix` is written as null and a present empty one as "", which keeps the two
// distinct after a round trip.
MORVANE_CBOR_DEFINE(ParamNormalize, record<ParamNormalize>("ParamNormalize",
    field("param", &ParamNormalize::param),
    field("strip_prefix", &ParamNormalize::strip_prefix),
    field("require_unreserved", &ParamNormalize::require_unreserved)));

// Of 23 fields, 20 are written regardless and three conditionally, so the map has 20 to 23
// entries; a default-built record writes 20, with `timeout_ms` as null. Leaving a field out loses
// nothing, because a missing key reads back as the member's default: no value for the two optional
// switches, an empty list for the statuses. An empty `allowed_ops` is different: it has no skip
// rule and is written as an empty list.
MORVANE_CBOR_DEFINE(ForwardStreamConfig, record<ForwardStreamConfig>("ForwardStreamConfig",
    field("base_url_env", &ForwardStreamConfig::base_url_env),
    field("base_url_fallback", &ForwardStreamConfig::base_url_fallback),
    field("path_template", &ForwardStreamConfig::path_template),
    field("http_method", &ForwardStreamConfig::http_method),
    field("content_type", &ForwardStreamConfig::content_type),
    field("inject_identity", &ForwardStreamConfig::inject_identity),
    field("secret_key", &ForwardStreamConfig::secret_key),
    field("allowed_ops", &ForwardStreamConfig::allowed_ops),
    field("pass_authorization", &ForwardStreamConfig::pass_authorization),
    field("require_bearer_authorization", &ForwardStreamConfig::require_bearer_authorization),
    field("append_caller_query", &ForwardStreamConfig::append_caller_query),
    field("default_empty_body_object", &ForwardStreamConfig::default_empty_body_object),
    field("timeout_ms", &ForwardStreamConfig::timeout_ms),
    field("secret_env", &ForwardStreamConfig::secret_env),
    field("pass_cookie", &ForwardStreamConfig::pass_cookie),
    field("not_found_body", &ForwardStreamConfig::not_found_body),
    field("transport_error_body", &ForwardStreamConfig::transport_error_body),
    field("param_normalize", &ForwardStreamConfig::param_normalize),
    field("pass_tenant", &ForwardStreamConfig::pass_tenant),
    field("pass_mcp_metadata", &ForwardStreamConfig::pass_mcp_metadata).skip_if_none(),
    field("passthrough_client_errors", &ForwardStreamConfig::passthrough_client_errors).skip_if_none(),
    field("passthrough_client_error_statuses", &ForwardStreamConfig::passthrough_client_error_statuses)
        .skip_if_empty(),
    field("idempotent", &ForwardStreamConfig::idempotent)));

// All five fields are plain texts, so the map has five entries even when nothing is set, and an
// unset field cannot be told from an empty one.
MORVANE_CBOR_DEFINE(WebhookIngestConfig, record<WebhookIngestConfig>("WebhookIngestConfig",
    field("payload_column", &WebhookIngestConfig::payload_column),
    field("flavor", &WebhookIngestConfig::flavor),
    field("secret_key", &WebhookIngestConfig::secret_key),
    field("source_prefix", &WebhookIngestConfig::source_prefix),
    field("install_allowlist_key", &WebhookIngestConfig::install_allowlist_key)));

// These three keys are the common core of the four handler records. Keep their spelling identical
// to the stream handler's, since the two are meant to read each other's bytes.
MORVANE_CBOR_DEFINE(HandlerWriteConfig, record<HandlerWriteConfig>("HandlerWriteConfig",
    field("route_key", &HandlerWriteConfig::route_key),
    field("payload_column", &HandlerWriteConfig::payload_column),
    field("resolved_function", &HandlerWriteConfig::resolved_function)));

MORVANE_CBOR_DEFINE(HandlerStreamConfig, record<HandlerStreamConfig>("HandlerStreamConfig",
    field("route_key", &HandlerStreamConfig::route_key),
    field("payload_column", &HandlerStreamConfig::payload_column),
    field("resolved_function", &HandlerStreamConfig::resolved_function)));

// Adds two keys to the common three. Bytes of a write handler read as this type give an empty
// `content_type` and a false `structured_response`, because missing fields take their defaults.
MORVANE_CBOR_DEFINE(HandlerUnaryConfig, record<HandlerUnaryConfig>("HandlerUnaryConfig",
    field("route_key", &HandlerUnaryConfig::route_key),
    field("payload_column", &HandlerUnaryConfig::payload_column),
    field("content_type", &HandlerUnaryConfig::content_type),
    field("structured_response", &HandlerUnaryConfig::structured_response),
    field("resolved_function", &HandlerUnaryConfig::resolved_function)));

// Read as a stream handler, these bytes lose `bidi`, since a key that names no field is skipped.
MORVANE_CBOR_DEFINE(HandlerWsConfig, record<HandlerWsConfig>("HandlerWsConfig",
    field("route_key", &HandlerWsConfig::route_key),
    field("payload_column", &HandlerWsConfig::payload_column),
    field("bidi", &HandlerWsConfig::bidi),
    field("resolved_function", &HandlerWsConfig::resolved_function)));

}  // namespace morvane::schema_data_pipeline
