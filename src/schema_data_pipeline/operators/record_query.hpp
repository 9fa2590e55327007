#pragma once
// The record query operator: one query text, required.

#include <string>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

// Strict, with its one field required.
struct RecordQueryConfig {
    std::string query;
    bool operator==(const RecordQueryConfig&) const = default;
};
MORVANE_CBOR_DECLARE(RecordQueryConfig);

}  // namespace morvane::schema_data_pipeline
