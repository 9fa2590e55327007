/*
 * Gives the three row-reducing stages their CBOR form. Each leads with the same optional flow and
 * then its own settings, and none leaves an entry out, so the entry count is fixed per type.
 */
#include "schema_data_pipeline/limit_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// All three write every member, an absent flow as null.
MORVANE_CBOR_DEFINE(LimitStage, record<LimitStage>("LimitStage",
    field("unary_flow", &LimitStage::unary_flow),
    field("limit", &LimitStage::limit),
    field("offset", &LimitStage::offset)));

// An empty column list is written as an empty array, not null.
MORVANE_CBOR_DEFINE(PartitionedLimitStage, record<PartitionedLimitStage>("PartitionedLimitStage",
    field("unary_flow", &PartitionedLimitStage::unary_flow),
    field("partition_by_columns", &PartitionedLimitStage::partition_by_columns),
    field("limit_per_partition", &PartitionedLimitStage::limit_per_partition)));

// Column order is kept, and equality depends on it: a, b differs from b, a.
MORVANE_CBOR_DEFINE(DistinctStage, record<DistinctStage>("DistinctStage",
    field("unary_flow", &DistinctStage::unary_flow),
    field("key_columns", &DistinctStage::key_columns)));

}  // namespace morvane::schema_data_pipeline
