#pragma once
// Configurations of the HTTP-facing transform operators: a static source, a conditional
// status answer, a JSON field unwrap, a forwarded stream, a webhook ingest and the four
// route handlers. They carry settings only; what the operators do with them at run time
// is not part of the records. `secret_key`, `secret_env` and `install_allowlist_key`
// name secrets and never hold one.
//
// Every record here has a default (a missing field takes it) and skips keys that name no
// field. All write every field, absent optionals as null, except ForwardStreamConfig
// (see there).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/resolved_function.hpp"

namespace morvane::schema_data_pipeline {

struct ProcessField {
    std::string field;
    std::int32_t kind = 0;  // a code the operator interprets; no names on the wire
    std::string literal;
    bool operator==(const ProcessField&) const = default;
};
MORVANE_CBOR_DECLARE(ProcessField);

struct StaticSourceConfig {
    std::string body_json;
    std::vector<ProcessField> process_fields;
    std::string raw_body;
    std::string content_type;
    bool operator==(const StaticSourceConfig&) const = default;
};
MORVANE_CBOR_DECLARE(StaticSourceConfig);

struct ConditionalStatusConfig {
    std::int64_t matched_status = 0;
    std::int64_t unmatched_status = 0;
    std::string status_key;
    std::string matched_body_json;
    std::string unmatched_body_json;
    std::string body_key;
    bool operator==(const ConditionalStatusConfig&) const = default;
};
MORVANE_CBOR_DECLARE(ConditionalStatusConfig);

struct UnwrapJsonFieldConfig {
    std::string field;
    std::string default_json;
    std::string missing_error;
    std::optional<bool> hex_utf8;
    bool operator==(const UnwrapJsonFieldConfig&) const = default;
};
MORVANE_CBOR_DECLARE(UnwrapJsonFieldConfig);

struct ParamNormalize {
    std::string param;
    std::optional<std::string> strip_prefix;  // "" strips nothing but is still present
    std::optional<bool> require_unreserved;
    bool operator==(const ParamNormalize&) const = default;
};
MORVANE_CBOR_DECLARE(ParamNormalize);

// Its map counts what is written: `pass_mcp_metadata` and `passthrough_client_errors`
// are left out when absent and the status list when empty, while an absent
// `timeout_ms` is written as null (0 is a time-out, not its absence).
struct ForwardStreamConfig {
    std::string base_url_env;
    std::string base_url_fallback;
    std::string path_template;
    std::string http_method;
    std::string content_type;
    bool inject_identity = false;
    std::string secret_key;
    std::vector<std::string> allowed_ops;
    bool pass_authorization = false;
    bool require_bearer_authorization = false;
    bool append_caller_query = false;
    bool default_empty_body_object = false;
    std::optional<std::uint32_t> timeout_ms;
    std::string secret_env;
    bool pass_cookie = false;
    std::string not_found_body;
    std::string transport_error_body;
    std::vector<ParamNormalize> param_normalize;
    bool pass_tenant = false;
    std::optional<bool> pass_mcp_metadata;
    std::optional<bool> passthrough_client_errors;
    std::vector<std::uint32_t> passthrough_client_error_statuses;
    bool idempotent = false;
    bool operator==(const ForwardStreamConfig&) const = default;
};
MORVANE_CBOR_DECLARE(ForwardStreamConfig);

struct WebhookIngestConfig {
    std::string payload_column;
    std::string flavor;
    std::string secret_key;
    std::string source_prefix;
    std::string install_allowlist_key;
    bool operator==(const WebhookIngestConfig&) const = default;
};
MORVANE_CBOR_DECLARE(WebhookIngestConfig);

// The write and stream handlers share one written form but stay two types, each with
// its own name in messages; the bytes of one read as the other.
struct HandlerWriteConfig {
    std::string route_key;
    std::string payload_column;
    std::optional<ResolvedFunctionRef> resolved_function;
    bool operator==(const HandlerWriteConfig&) const = default;
};
MORVANE_CBOR_DECLARE(HandlerWriteConfig);

struct HandlerStreamConfig {
    std::string route_key;
    std::string payload_column;
    std::optional<ResolvedFunctionRef> resolved_function;
    bool operator==(const HandlerStreamConfig&) const = default;
};
MORVANE_CBOR_DECLARE(HandlerStreamConfig);

struct HandlerUnaryConfig {
    std::string route_key;
    std::string payload_column;
    std::string content_type;
    bool structured_response = false;
    std::optional<ResolvedFunctionRef> resolved_function;
    bool operator==(const HandlerUnaryConfig&) const = default;
};
MORVANE_CBOR_DECLARE(HandlerUnaryConfig);

struct HandlerWsConfig {
    std::string route_key;
    std::string payload_column;
    bool bidi = false;
    std::optional<ResolvedFunctionRef> resolved_function;
    bool operator==(const HandlerWsConfig&) const = default;
};
MORVANE_CBOR_DECLARE(HandlerWsConfig);

}  // namespace morvane::schema_data_pipeline
