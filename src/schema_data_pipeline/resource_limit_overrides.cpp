#include "schema_data_pipeline/resource_limit_overrides.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// `max_memory_bytes` is left out when absent; the other three are written as null.
MORVANE_CBOR_DEFINE(ResourceLimitOverrides, record<ResourceLimitOverrides>("ResourceLimitOverrides",
    field("max_memory_bytes", &ResourceLimitOverrides::max_memory_bytes).skip_if_none(),
    field("timeout_ms", &ResourceLimitOverrides::timeout_ms),
    field("max_concurrency", &ResourceLimitOverrides::max_concurrency),
    field("queue_depth", &ResourceLimitOverrides::queue_depth)));

}  // namespace morvane::schema_data_pipeline
