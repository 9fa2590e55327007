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

// Each stage record is boxed: they range from a hundred bytes to over ten kilobytes, and
// inline every stage of a list would take the largest one's size. The box is not seen
// on the wire. Build one by index: `PipelineOperation{std::in_place_index<Filter>, f}`.
struct PipelineOperation
    : std::variant<schema_base::Box<FilterStage>, schema_base::Box<TransformStage>, schema_base::Box<FoldStage>,
                   schema_base::Box<MergeStage>, schema_base::Box<OrderStage>, schema_base::Box<ExchangeStage>,
                   schema_base::Box<JoinStage>, schema_base::Box<WindowStage>, schema_base::Box<LimitStage>,
                   schema_base::Box<DistinctStage>, schema_base::Box<PartitionedLimitStage>,
                   schema_base::Box<ProjectStage>, schema_base::Box<SetOpStage>, schema_base::Box<HttpFetchStage>> {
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
