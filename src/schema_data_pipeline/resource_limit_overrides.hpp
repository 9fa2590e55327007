#pragma once
// Up to four resource limits of a dataflow. Carried as given: nothing checks or applies
// them, and 0 is a limit like any other.

#include <cstdint>
#include <optional>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct ResourceLimitOverrides {
    std::optional<std::uint64_t> max_memory_bytes;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::uint32_t> max_concurrency;
    std::optional<std::uint32_t> queue_depth;
    bool operator==(const ResourceLimitOverrides&) const = default;
};
MORVANE_CBOR_DECLARE(ResourceLimitOverrides);

}  // namespace morvane::schema_data_pipeline
