#pragma once
// The physical plan's exchange stage: how rows are handed on between partitions. The
// strategy code, the range boundaries and the partitioner configuration are carried as
// given, the byte lists as arrays of small integers.

#include <cstdint>
#include <optional>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/filter_stage.hpp"
#include "schema_data_pipeline/stage_edge.hpp"

namespace morvane::schema_data_pipeline {

struct ExchangeStage {
    std::optional<UnaryFlow> unary_flow;
    std::int32_t strategy = 0;
    std::int32_t partition_count = 0;
    std::optional<RowColumnProjection> partition_key_columns;
    std::vector<std::vector<std::uint8_t>> range_boundaries;
    std::vector<std::uint8_t> partitioner_config;
    bool operator==(const ExchangeStage&) const = default;
};
MORVANE_CBOR_DECLARE(ExchangeStage);

}  // namespace morvane::schema_data_pipeline
