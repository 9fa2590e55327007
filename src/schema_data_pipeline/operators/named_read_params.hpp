#pragma once
// Where the values of a named read come from: the filters of one named read (a column
// matched against a value taken from a source, with fallbacks, a value map and a request
// cut-off) and the request parameters of a named multi-read. Source and type codes are
// plain integers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/param_overlay.hpp"

namespace morvane::schema_data_pipeline {

// Strict, with both fields required.
struct NamedReadRequestCutoff {
    std::string request_param;
    std::int64_t unit_ms = 0;
    bool operator==(const NamedReadRequestCutoff&) const = default;
};
MORVANE_CBOR_DECLARE(NamedReadRequestCutoff);

struct NamedReadFilter {
    std::string column;
    std::int32_t source = 0;
    std::int32_t fallback_source = 0;
    std::string key;
    std::string default_value;
    bool required = false;
    std::string error;
    std::int32_t value_type = 0;
    std::string predicate_value;
    std::string omit_when_equals;
    std::optional<std::vector<ParamOverlayValueMap>> value_map;
    std::optional<std::string> enum_prefix;
    std::optional<std::string> query_bool_policy;
    std::optional<NamedReadRequestCutoff> request_cutoff;
    bool operator==(const NamedReadFilter&) const = default;
};
MORVANE_CBOR_DECLARE(NamedReadFilter);

struct NamedRequestParam {
    std::string name;
    std::int32_t source = 0;
    std::int32_t fallback_source = 0;
    std::string key;
    std::string default_value;
    bool required = false;
    std::string error;
    std::int32_t value_type = 0;
    std::optional<std::int64_t> min;
    std::optional<std::int64_t> max;
    std::optional<std::string> query_int_policy;
    bool operator==(const NamedRequestParam&) const = default;
};
MORVANE_CBOR_DECLARE(NamedRequestParam);

}  // namespace morvane::schema_data_pipeline
