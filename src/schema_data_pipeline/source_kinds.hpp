#pragma once
// What each kind of dataflow source reads: an HTTP trigger, a Lance dataset with an
// optional nearest-neighbour query, stored records, JSON-lines objects, and columns
// generated in place. The values are carried, never interpreted or checked.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/filter_stage.hpp"

namespace morvane::schema_data_pipeline {

struct HttpTrigger {
    std::string http_method;
    std::string path_pattern;
    std::int32_t protocol = 0;
    bool requires_auth = false;
    std::vector<std::string> required_capabilities;
    std::uint32_t priority = 0;
    std::vector<std::string> scopes;
    std::vector<std::string> middleware_names;
    std::optional<std::int64_t> flush_interval_ms;
    std::int32_t match_kind = 0;
    std::int32_t route_scope = 0;
    std::string request_proto;
    std::string response_proto;
    std::optional<std::string> auth;
    std::optional<std::string> app_id;
    bool operator==(const HttpTrigger&) const = default;
};
MORVANE_CBOR_DECLARE(HttpTrigger);

struct LanceKnnSpec {
    std::string column;
    std::vector<std::uint8_t> query_vector;  // opaque bytes, one array element each
    std::uint32_t k = 0;
    std::uint32_t overfetch_factor = 0;
    bool operator==(const LanceKnnSpec&) const = default;
};
MORVANE_CBOR_DECLARE(LanceKnnSpec);

struct LanceSourceSpec {
    std::string hos_prefix;
    std::string dataset_name;
    std::string filter;  // a text of its own, unrelated to `knn_filter`
    std::string owner_user_id;
    std::optional<LanceKnnSpec> knn;
    std::optional<FilterStage> knn_filter;
    std::string hos_bucket;
    bool require_partition_completion = false;
    bool operator==(const LanceSourceSpec&) const = default;
};
MORVANE_CBOR_DECLARE(LanceSourceSpec);

struct RecordSourceSpec {
    std::string dataset_name;
    std::string owner_user_id;
    bool exclude_mirror_test = false;
    std::optional<std::int64_t> row_limit;
    std::optional<std::string> partition_key_eq;
    std::optional<std::int64_t> scan_max_rows;
    std::optional<std::int64_t> scan_byte_budget;
    std::string db_alias;
    std::optional<std::int64_t> scan_partition_cap;
    bool operator==(const RecordSourceSpec&) const = default;
};
MORVANE_CBOR_DECLARE(RecordSourceSpec);

struct JsonlSourceSpec {
    std::string hos_prefix;
    std::int32_t partition_count = 0;
    std::int32_t partition_index = 0;
    std::int64_t limit_objects = 0;
    std::vector<std::string> object_keys;
    std::string object_keys_checksum;
    bool one_object_per_partition = false;
    bool operator==(const JsonlSourceSpec&) const = default;
};
MORVANE_CBOR_DECLARE(JsonlSourceSpec);

// One generated column: a type code and one value list per kind of value; 64-bit
// floating-point values travel as the text the column holds.
struct TypedColumn {
    std::int32_t column_type = 0;
    std::vector<std::int64_t> int64_values;
    std::vector<std::string> float64_values;
    std::vector<std::string> string_values;
    std::vector<bool> bool_values;
    bool operator==(const TypedColumn&) const = default;
};
MORVANE_CBOR_DECLARE(TypedColumn);

struct LocalGeneratorSpec {
    std::vector<std::string> column_names;
    std::vector<TypedColumn> columns;
    bool operator==(const LocalGeneratorSpec&) const = default;
};
MORVANE_CBOR_DECLARE(LocalGeneratorSpec);

}  // namespace morvane::schema_data_pipeline
