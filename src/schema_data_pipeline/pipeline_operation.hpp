#pragma once
// The operation of one pipeline stage: a union with one variant per kind of stage, each
// carrying that kind's stage record. Written under the current names only; read also
// under three older names and as the older `Flow` form of a merge.

#include <cstddef>
#include <variant>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/exchange_stage.hpp"
#include "schema_data_pipeline/filter_stage.hpp"
#include "schema_data_pipeline/fold_stage.hpp"
#include "schema_data_pipeline/http_fetch.hpp"
#include "schema_data_pipeline/join_stage.hpp"
#include "schema_data_pipeline/limit_stage.hpp"
#include "schema_data_pipeline/merge_stage.hpp"
#include "schema_data_pipeline/project_stage.hpp"
#include "schema_data_pipeline/sort_stage.hpp"
#include "schema_data_pipeline/transform_stage.hpp"
#include "schema_data_pipeline/window_stage.hpp"

namespace morvane::schema_data_pipeline {

struct PipelineOperation
    : std::variant<FilterStage, TransformStage, FoldStage, MergeStage, OrderStage, ExchangeStage, JoinStage,
                   WindowStage, LimitStage, DistinctStage, PartitionedLimitStage, ProjectStage, SetOpStage,
                   HttpFetchStage> {
    using variant::variant;
    enum Kind : std::size_t {
        Filter,
        Transform,
        Aggregate,
        Merge,
        Sort,
        Exchange,
        Join,
        Window,
        Limit,
        Distinct,
        PartitionedLimit,
        Project,
        SetOp,
        HttpFetch,
    };
};
MORVANE_CBOR_DECLARE(PipelineOperation);

}  // namespace morvane::schema_data_pipeline
