#pragma once
// A transform, by qualified name and version, bound to an optional source and target
// dataset, with the settings stored beside it (schedule, retries, classes, capability
// codes). The record stores and passes these on; nothing here runs or checks a binding.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "primary_key/dataset_reference.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct TransformBinding {
    std::string id;
    std::string transform_qualified_name;
    std::string transform_version;
    std::optional<primary_key::DatasetReference> source;
    std::optional<primary_key::DatasetReference> target;
    std::int32_t mode = 0;
    std::string cron_schedule;
    bool enabled = false;
    std::int64_t created_ts_ms = 0;
    std::int64_t updated_ts_ms = 0;
    std::int32_t class_ = 0;  // "class" on the wire
    std::int32_t expected_input_class = 0;
    std::int32_t produces_output_class = 0;
    bool requires_determinism = false;
    std::vector<std::int32_t> required_node_capabilities;
    std::string override_set_id;
    std::string transform_artifact_digest;
    std::int32_t max_attempts = 0;
    std::int64_t retry_initial_backoff_ms = 0;
    std::int64_t retry_max_backoff_ms = 0;
    std::int64_t max_staleness_minutes = 0;
    bool operator==(const TransformBinding&) const = default;
};
MORVANE_CBOR_DECLARE(TransformBinding);

}  // namespace morvane::schema_data_pipeline
