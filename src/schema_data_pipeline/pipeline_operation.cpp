#include "schema_data_pipeline/pipeline_operation.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {
namespace {

// The older form of a merge: a union whose one variant carries the merge stage.
PipelineOperation merge_of_flow(FlowStage&& flow) {
    return PipelineOperation{std::in_place_index<PipelineOperation::Merge>, std::get<0>(std::move(flow))};
}

}  // namespace

// The listed order is the read table: `Flow` sits at read index 4, so every later kind
// reads one index above the one it is written under.
MORVANE_CBOR_DEFINE(PipelineOperation, variants<PipelineOperation>("PipelineOperation",
    newtype<PipelineOperation::Filter>("Filter"),
    newtype<PipelineOperation::Transform>("Transform").alias("Map"),
    newtype<PipelineOperation::Aggregate>("Aggregate").alias("Fold"),
    newtype<PipelineOperation::Merge>("Merge"),
    read_only<FlowStage, PipelineOperation>("Flow", &merge_of_flow),
    newtype<PipelineOperation::Sort>("Sort").alias("Order"),
    newtype<PipelineOperation::Exchange>("Exchange"),
    newtype<PipelineOperation::Join>("Join"),
    newtype<PipelineOperation::Window>("Window"),
    newtype<PipelineOperation::Limit>("Limit"),
    newtype<PipelineOperation::Distinct>("Distinct"),
    newtype<PipelineOperation::PartitionedLimit>("PartitionedLimit"),
    newtype<PipelineOperation::Project>("Project"),
    newtype<PipelineOperation::SetOp>("SetOp"),
    newtype<PipelineOperation::HttpFetch>("HttpFetch")));

}  // namespace morvane::schema_data_pipeline
