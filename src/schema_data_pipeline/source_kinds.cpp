/*
 * Gives each source description its CBOR form, field by field under its wire name. The Lance
 * description runs the codecs of its nearest-neighbour query and its filter inside its own, and
 * the generator does the same for its columns. An absent optional is written as null unless its
 * field is marked to be skipped, so adding or removing that mark changes the bytes and the entry
 * count of the map.
 */
#include "schema_data_pipeline/source_kinds.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Counted: `auth` and `app_id` are left out when absent, `flush_interval_ms` is
// written as null.
MORVANE_CBOR_DEFINE(HttpTrigger, record<HttpTrigger>("HttpTrigger",
    field("http_method", &HttpTrigger::http_method),
    field("path_pattern", &HttpTrigger::path_pattern),
    field("protocol", &HttpTrigger::protocol),
    field("requires_auth", &HttpTrigger::requires_auth),
    field("required_capabilities", &HttpTrigger::required_capabilities),
    field("priority", &HttpTrigger::priority),
    field("scopes", &HttpTrigger::scopes),
    field("middleware_names", &HttpTrigger::middleware_names),
    field("flush_interval_ms", &HttpTrigger::flush_interval_ms),
    field("match_kind", &HttpTrigger::match_kind),
    field("route_scope", &HttpTrigger::route_scope),
    field("request_proto", &HttpTrigger::request_proto),
    field("response_proto", &HttpTrigger::response_proto),
    field("auth", &HttpTrigger::auth).skip_if_none(),
    field("app_id", &HttpTrigger::app_id).skip_if_none()));

// A default-built query is still a query: it is written as a map of four entries, whereas an
// absent one appears as null in the Lance description.
MORVANE_CBOR_DEFINE(LanceKnnSpec, record<LanceKnnSpec>("LanceKnnSpec",
    field("column", &LanceKnnSpec::column),
    field("query_vector", &LanceKnnSpec::query_vector),
    field("k", &LanceKnnSpec::k),
    field("overfetch_factor", &LanceKnnSpec::overfetch_factor)));

// Counted: `knn_filter` is left out when absent, `knn` is written as null.
MORVANE_CBOR_DEFINE(LanceSourceSpec, record<LanceSourceSpec>("LanceSourceSpec",
    field("hos_prefix", &LanceSourceSpec::hos_prefix),
    field("dataset_name", &LanceSourceSpec::dataset_name),
    field("filter", &LanceSourceSpec::filter),
    field("owner_user_id", &LanceSourceSpec::owner_user_id),
    field("knn", &LanceSourceSpec::knn),
    field("knn_filter", &LanceSourceSpec::knn_filter).skip_if_none(),
    field("hos_bucket", &LanceSourceSpec::hos_bucket),
    field("require_partition_completion", &LanceSourceSpec::require_partition_completion)));

// The five optional fields are written as null when absent, so the map has nine entries whatever
// is set. An absent `row_limit` is null and one of 0 is written as 0, which keeps the two apart.
MORVANE_CBOR_DEFINE(RecordSourceSpec, record<RecordSourceSpec>("RecordSourceSpec",
    field("dataset_name", &RecordSourceSpec::dataset_name),
    field("owner_user_id", &RecordSourceSpec::owner_user_id),
    field("exclude_mirror_test", &RecordSourceSpec::exclude_mirror_test),
    field("row_limit", &RecordSourceSpec::row_limit),
    field("partition_key_eq", &RecordSourceSpec::partition_key_eq),
    field("scan_max_rows", &RecordSourceSpec::scan_max_rows),
    field("scan_byte_budget", &RecordSourceSpec::scan_byte_budget),
    field("db_alias", &RecordSourceSpec::db_alias),
    field("scan_partition_cap", &RecordSourceSpec::scan_partition_cap)));

// Nothing here is optional, so an unset `limit_objects` travels as 0 and looks the same as a given
// 0. The checksum is not computed from `object_keys` here; code that changes the keys has to
// supply a matching one.
MORVANE_CBOR_DEFINE(JsonlSourceSpec, record<JsonlSourceSpec>("JsonlSourceSpec",
    field("hos_prefix", &JsonlSourceSpec::hos_prefix),
    field("partition_count", &JsonlSourceSpec::partition_count),
    field("partition_index", &JsonlSourceSpec::partition_index),
    field("limit_objects", &JsonlSourceSpec::limit_objects),
    field("object_keys", &JsonlSourceSpec::object_keys),
    field("object_keys_checksum", &JsonlSourceSpec::object_keys_checksum),
    field("one_object_per_partition", &JsonlSourceSpec::one_object_per_partition)));

// Every list is written whatever `column_type` says: a column holding only the integers 1 and 2
// also writes three empty arrays. Since floats are texts, "1.0" and "1.00" stay different and make
// two columns unequal.
MORVANE_CBOR_DEFINE(TypedColumn, record<TypedColumn>("TypedColumn",
    field("column_type", &TypedColumn::column_type),
    field("int64_values", &TypedColumn::int64_values),
    field("float64_values", &TypedColumn::float64_values),
    field("string_values", &TypedColumn::string_values),
    field("bool_values", &TypedColumn::bool_values)));

// Names and columns are separate lists whose lengths are not compared, so three names with two
// columns are written just so.
MORVANE_CBOR_DEFINE(LocalGeneratorSpec, record<LocalGeneratorSpec>("LocalGeneratorSpec",
    field("column_names", &LocalGeneratorSpec::column_names),
    field("columns", &LocalGeneratorSpec::columns)));

}  // namespace morvane::schema_data_pipeline
