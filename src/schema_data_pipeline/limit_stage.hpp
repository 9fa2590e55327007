#pragma once
// Stages with one input and one output edge that keep a subset of rows: an overall limit
// with an offset, a limit per partition of named columns, and distinct rows over key
// columns. Values are carried as given; nothing checks a negative limit or a repeated name.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/stage_edge.hpp"

namespace morvane::schema_data_pipeline {

struct LimitStage {
    std::optional<UnaryFlow> unary_flow;
    std::int64_t limit = 0;
    std::int64_t offset = 0;
    bool operator==(const LimitStage&) const = default;
};
MORVANE_CBOR_DECLARE(LimitStage);

struct PartitionedLimitStage {
    std::optional<UnaryFlow> unary_flow;
    std::vector<std::string> partition_by_columns;
    std::int64_t limit_per_partition = 0;
    bool operator==(const PartitionedLimitStage&) const = default;
};
MORVANE_CBOR_DECLARE(PartitionedLimitStage);

struct DistinctStage {
    std::optional<UnaryFlow> unary_flow;
    std::vector<std::string> key_columns;
    bool operator==(const DistinctStage&) const = default;
};
MORVANE_CBOR_DECLARE(DistinctStage);

}  // namespace morvane::schema_data_pipeline
