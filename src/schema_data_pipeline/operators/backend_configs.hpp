#pragma once
// Operators that talk to a backend: a database query (SQL with bound columns and an
// error row), a database write target, an internal RPC with an optional dataset read,
// and Arrow rows, which has no settings at all.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/operators/dataset_read.hpp"

namespace morvane::schema_data_pipeline {

struct DbQueryConfig {
    std::string connection;
    std::string sql;
    std::string params_json;  // JSON held as text, never parsed here
    std::vector<std::string> bind_columns;
    std::map<std::string, std::string> error_row;
    bool operator==(const DbQueryConfig&) const = default;
};
MORVANE_CBOR_DECLARE(DbQueryConfig);

struct DbWriteConfig {
    std::string target_kind;
    std::string target_name;
    bool operator==(const DbWriteConfig&) const = default;
};
MORVANE_CBOR_DECLARE(DbWriteConfig);

struct InternalRpcConfig {
    std::string mode;
    std::string payload_column;
    std::string type_url;
    std::string source;
    std::string idempotency_key;
    std::string spec_name;
    std::optional<DatasetReadConfig> dataset_read;
    bool operator==(const InternalRpcConfig&) const = default;
};
MORVANE_CBOR_DECLARE(InternalRpcConfig);

struct ArrowRowsConfig {
    bool operator==(const ArrowRowsConfig&) const = default;
};
MORVANE_CBOR_DECLARE(ArrowRowsConfig);

}  // namespace morvane::schema_data_pipeline
