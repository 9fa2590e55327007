#pragma once
// The fold (aggregate) stage: optional accumulate and reduce functions, an optional
// grouping projection, and the fold columns it produces, each an input column with an
// optional reduce function of its own and an output alias.

#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/filter_stage.hpp"
#include "schema_data_pipeline/function.hpp"
#include "schema_data_pipeline/stage_edge.hpp"

namespace morvane::schema_data_pipeline {

struct FoldColumn {
    std::optional<Function> reduce_function;
    std::string input_column;
    std::string output_alias;
    bool operator==(const FoldColumn&) const = default;
};
MORVANE_CBOR_DECLARE(FoldColumn);

struct FoldStage {
    std::optional<Function> accumulate_function;
    std::optional<Function> reduce_function;
    std::optional<UnaryFlow> unary_flow;
    std::optional<RowColumnProjection> group_by_columns;
    std::vector<FoldColumn> aggregates;
    bool operator==(const FoldStage&) const = default;
};
MORVANE_CBOR_DECLARE(FoldStage);

}  // namespace morvane::schema_data_pipeline
