/*
 * Maps a transform stage and its guard to named CBOR fields. The guard is nested through the
 * StagePredicate table and the edges through the StageEdge table, so a change to either also
 * changes the encoded stage.
 */
#include "schema_data_pipeline/transform_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Both always write every member; absent optionals are null.
MORVANE_CBOR_DEFINE(StagePredicate, record<StagePredicate>("StagePredicate",
    field("kind", &StagePredicate::kind),
    field("column", &StagePredicate::column),
    field("value", &StagePredicate::value),
    field("threshold", &StagePredicate::threshold)));

// stage_input holds at most one edge while stage_output is a list, so a stage can feed several
// edges. The conditional references are edges too, kept in a list of their own so that they stay
// apart from the ordinary outputs.
MORVANE_CBOR_DEFINE(TransformStage, record<TransformStage>("TransformStage",
    field("transform_function", &TransformStage::transform_function),
    field("built_in_transform", &TransformStage::built_in_transform),
    field("target_columns", &TransformStage::target_columns),
    field("stage_input", &TransformStage::stage_input),
    field("stage_output", &TransformStage::stage_output),
    field("conditional_output_workflow_references", &TransformStage::conditional_output_workflow_references),
    field("operator_invocation", &TransformStage::operator_invocation),
    field("guard", &TransformStage::guard)));

}  // namespace morvane::schema_data_pipeline
