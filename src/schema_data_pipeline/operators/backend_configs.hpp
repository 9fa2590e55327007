#pragma once
// Operators that talk to a backend: a database query (SQL with bound columns and an
// error row), a database write target, and Arrow rows, which has no settings at all.

#include <map>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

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

struct ArrowRowsConfig {
    bool operator==(const ArrowRowsConfig&) const = default;
};
MORVANE_CBOR_DECLARE(ArrowRowsConfig);

}  // namespace morvane::schema_data_pipeline
