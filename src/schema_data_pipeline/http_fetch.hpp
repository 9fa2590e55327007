#pragma once
// A pipeline stage that fetches data over HTTP: the request (method, URL template,
// header pairs, body template), authentication by the name of a secret, which part of
// the response is taken and how its fields become typed output columns, and an optional
// page-wise pagination. Carried, never interpreted: `auth_secret_ref` names a secret and
// nothing here resolves it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

// One request header; repeated keys are kept, in order.
struct KeyVal {
    std::string key;
    std::string value;
    bool operator==(const KeyVal&) const = default;
};
MORVANE_CBOR_DECLARE(KeyVal);

// One output column taken from the response.
struct FieldMapping {
    std::string source_path;
    std::string output_column;
    std::string arrow_type;  // an Arrow type name, not checked
    bool operator==(const FieldMapping&) const = default;
};
MORVANE_CBOR_DECLARE(FieldMapping);

struct HttpPagePagination {
    std::string page_param;
    std::string page_path;
    std::string total_pages_path;
    std::string items_path;
    std::uint32_t max_pages = 0;
    std::uint32_t max_items = 0;
    bool operator==(const HttpPagePagination&) const = default;
};
MORVANE_CBOR_DECLARE(HttpPagePagination);

struct HttpFetchStage {
    std::string http_method;
    std::string url_template;
    std::vector<KeyVal> headers;
    std::string request_body_template;
    std::string auth_kind;
    std::string auth_secret_ref;
    std::string auth_param_name;
    std::string response_path;
    std::vector<FieldMapping> response_fields;
    std::int32_t timeout_ms = 0;
    std::int32_t max_concurrent = 0;
    std::int32_t on_error = 0;
    std::optional<HttpPagePagination> pagination;
    bool operator==(const HttpFetchStage&) const = default;
};
MORVANE_CBOR_DECLARE(HttpFetchStage);

}  // namespace morvane::schema_data_pipeline
