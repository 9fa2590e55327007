/*
 * Gives the stage wiring records their CBOR field tables. UnaryFlow and FanIn both hold edges, so
 * a change to the StageEdge table changes the encoded form of all three.
 */
#include "schema_data_pipeline/stage_edge.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// All three write every member, absent optionals as null.
MORVANE_CBOR_DEFINE(StageEdge, record<StageEdge>("StageEdge",
    field("input_id", &StageEdge::input_id),
    field("dataset_input", &StageEdge::dataset_input),
    field("runtime_dataset_input", &StageEdge::runtime_dataset_input),
    field("channel_type", &StageEdge::channel_type),
    field("cardinality", &StageEdge::cardinality),
    field("monitor", &StageEdge::monitor)));

// Both ends are optional, so a flow with no edges at all can be written and comes out as two
// nulls.
MORVANE_CBOR_DEFINE(UnaryFlow, record<UnaryFlow>("UnaryFlow",
    field("stage_input", &UnaryFlow::stage_input),
    field("stage_output", &UnaryFlow::stage_output)));

// stage_input has the same wire name as in UnaryFlow but is a list here, empty rather than null
// when nothing feeds the stage.
MORVANE_CBOR_DEFINE(FanIn, record<FanIn>("FanIn",
    field("stage_input", &FanIn::stage_input),
    field("stage_output", &FanIn::stage_output)));

}  // namespace morvane::schema_data_pipeline
