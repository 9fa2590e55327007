#pragma once
// Operators that turn an incoming request into a row: whether a caller and a body are
// required (with their error texts), which body fields must be present, and where each
// output field's value comes from. The request project differs from the request source
// only in having no `body_json`.

#include <cstdint>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct RequiredBodyField {
    std::string field;
    std::string error;
    bool require_string = false;
    bool operator==(const RequiredBodyField&) const = default;
};
MORVANE_CBOR_DECLARE(RequiredBodyField);

struct RequestSourceField {
    std::string field;
    std::int32_t source = 0;
    std::string key;
    std::string default_value;
    bool required = false;
    std::string error;
    bool url_decode = false;
    bool operator==(const RequestSourceField&) const = default;
};
MORVANE_CBOR_DECLARE(RequestSourceField);

struct RequestSourceConfig {
    std::string payload_column;
    std::string body_json;
    bool require_caller = false;
    std::string caller_error;
    bool require_body = false;
    std::string body_error;
    std::string body_parse_error_prefix;
    std::vector<RequiredBodyField> required_body_fields;
    std::vector<RequestSourceField> fields;
    bool operator==(const RequestSourceConfig&) const = default;
};
MORVANE_CBOR_DECLARE(RequestSourceConfig);

struct RequestProjectConfig {
    std::string payload_column;
    bool require_caller = false;
    std::string caller_error;
    bool require_body = false;
    std::string body_error;
    std::string body_parse_error_prefix;
    std::vector<RequiredBodyField> required_body_fields;
    std::vector<RequestSourceField> fields;
    bool operator==(const RequestProjectConfig&) const = default;
};
MORVANE_CBOR_DECLARE(RequestProjectConfig);

}  // namespace morvane::schema_data_pipeline
