#pragma once
// How a pipeline stage entry is read. The entry is first read whole into a generic value
// (tags dropped, undefined as null, each map keeping the last value of a repeated key,
// its keys in canonical order), written back, and read again from those bytes as
// `WireStage`: the label, a whole operation under `stage`, or one stage record under a
// key named after its kind. The stage reader then gathers the one operation.

#include <optional>
#include <span>
#include <string>

#include "schema_base/cbor_value.hpp"
#include "schema_base/record.hpp"
#include "schema_data_pipeline/pipeline_operation.hpp"

namespace morvane::schema_data_pipeline {

// Only ever read. `map`, `fold` and `order` are second names of `transform`,
// `aggregate` and `sort`; `flow` is the older form of a merge.
struct WireStage {
    std::string stage_label;
    std::optional<PipelineOperation> stage;
    std::optional<FilterStage> filter;
    std::optional<TransformStage> transform;
    std::optional<FoldStage> aggregate;
    std::optional<MergeStage> merge;
    std::optional<FlowStage> flow;
    std::optional<OrderStage> sort;
    std::optional<ExchangeStage> exchange;
    std::optional<JoinStage> join;
    std::optional<WindowStage> window;
    std::optional<LimitStage> limit;
    std::optional<DistinctStage> distinct;
    std::optional<PartitionedLimitStage> partitioned_limit;
    std::optional<ProjectStage> project;
    std::optional<SetOpStage> set_op;
    std::optional<HttpFetchStage> http_fetch;
    bool operator==(const WireStage&) const = default;
};
MORVANE_CBOR_DECLARE(WireStage);

// The second reading: the value written back, then read with a fresh reader.
schema_base::CodecResult<WireStage> wire_stage_from_value(const schema_base::CborValue& value);

}  // namespace morvane::schema_data_pipeline
