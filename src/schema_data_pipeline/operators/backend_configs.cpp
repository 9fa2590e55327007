#include "schema_data_pipeline/operators/backend_configs.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// `error_row` is written in ascending key order; a key repeated on input keeps its
// later value.
MORVANE_CBOR_DEFINE(DbQueryConfig, record<DbQueryConfig>("DbQueryConfig",
    field("connection", &DbQueryConfig::connection),
    field("sql", &DbQueryConfig::sql),
    field("params_json", &DbQueryConfig::params_json),
    field("bind_columns", &DbQueryConfig::bind_columns),
    field("error_row", &DbQueryConfig::error_row)));

MORVANE_CBOR_DEFINE(DbWriteConfig, record<DbWriteConfig>("DbWriteConfig",
    field("target_kind", &DbWriteConfig::target_kind),
    field("target_name", &DbWriteConfig::target_name)));

// An absent `dataset_read` is written as null.
MORVANE_CBOR_DEFINE(InternalRpcConfig, record<InternalRpcConfig>("InternalRpcConfig",
    field("mode", &InternalRpcConfig::mode),
    field("payload_column", &InternalRpcConfig::payload_column),
    field("type_url", &InternalRpcConfig::type_url),
    field("source", &InternalRpcConfig::source),
    field("idempotency_key", &InternalRpcConfig::idempotency_key),
    field("spec_name", &InternalRpcConfig::spec_name),
    field("dataset_read", &InternalRpcConfig::dataset_read)));

// No fields: written as the empty map; every map entry read is skipped.
MORVANE_CBOR_DEFINE(ArrowRowsConfig, record<ArrowRowsConfig>("ArrowRowsConfig"));

}  // namespace morvane::schema_data_pipeline
