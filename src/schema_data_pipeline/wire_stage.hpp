#pragma once
// How a pipeline stage entry is read. The entry is first read whole into its sorted form
// (sorted_item.hpp: tags dropped, undefined as null, each map keeping the last value of a
// repeated key, its keys in canonical order), and read again from those bytes as
// `WireStage`: the label, a whole operation under `stage`, or one stage record under a
// key named after its kind. The stage reader then gathers the one operation. A stage
// whose sorted form would read the same as its bytes (dataflow.cpp says when) is read as
// `WireStage` straight from the input.

#include <optional>
#include <string>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/pipeline_operation.hpp"

namespace morvane::schema_data_pipeline {

// Only ever read. `map`, `fold` and `order` are second names of `transform`,
// `aggregate` and `sort`; `flow` is the older form of a merge. The stage records are
// boxed as in the operation, so that gathering one moves a pointer.
struct WireStage {
    std::string stage_label;
    std::optional<PipelineOperation> stage;
    std::optional<schema_base::Box<FilterStage>> filter;
    std::optional<schema_base::Box<TransformStage>> transform;
    std::optional<schema_base::Box<FoldStage>> aggregate;
    std::optional<schema_base::Box<MergeStage>> merge;
    std::optional<FlowStage> flow;
    std::optional<schema_base::Box<OrderStage>> sort;
    std::optional<schema_base::Box<ExchangeStage>> exchange;
    std::optional<schema_base::Box<JoinStage>> join;
    std::optional<schema_base::Box<WindowStage>> window;
    std::optional<schema_base::Box<LimitStage>> limit;
    std::optional<schema_base::Box<DistinctStage>> distinct;
    std::optional<schema_base::Box<PartitionedLimitStage>> partitioned_limit;
    std::optional<schema_base::Box<ProjectStage>> project;
    std::optional<schema_base::Box<SetOpStage>> set_op;
    std::optional<schema_base::Box<HttpFetchStage>> http_fetch;
    bool operator==(const WireStage&) const = default;
};
MORVANE_CBOR_DECLARE(WireStage);

}  // namespace morvane::schema_data_pipeline
