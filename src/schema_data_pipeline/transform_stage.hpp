#pragma once
// A transform stage: what it applies (a function, built-in transform codes, an operator
// invocation), the columns it targets, its edges in and out, and an optional guard.
// Nothing ties the fields together and nothing here runs or checks a stage.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/function.hpp"
#include "schema_data_pipeline/operator_invocation.hpp"
#include "schema_data_pipeline/stage_edge.hpp"

namespace morvane::schema_data_pipeline {

// The guard of a transform stage: a kind code, a column, a value as text and an integer
// threshold. How they combine into a test is up to whoever runs the stage.
struct StagePredicate {
    std::int32_t kind = 0;
    std::string column;
    std::string value;
    std::int64_t threshold = 0;
    bool operator==(const StagePredicate&) const = default;
};
MORVANE_CBOR_DECLARE(StagePredicate);

struct TransformStage {
    std::optional<Function> transform_function;
    std::vector<std::int32_t> built_in_transform;  // codes in order, repeats and negatives kept
    std::vector<std::string> target_columns;
    std::optional<StageEdge> stage_input;
    std::vector<StageEdge> stage_output;
    std::vector<StageEdge> conditional_output_workflow_references;
    std::optional<OperatorInvocation> operator_invocation;
    std::optional<StagePredicate> guard;
    bool operator==(const TransformStage&) const = default;
};
MORVANE_CBOR_DECLARE(TransformStage);

}  // namespace morvane::schema_data_pipeline
