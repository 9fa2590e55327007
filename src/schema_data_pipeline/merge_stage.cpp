/*
 * Puts the merge stage on the wire both bare and wrapped in its one-variant union.
 */
#include "schema_data_pipeline/merge_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// `fan_in` is a list here, so having none gives an empty array, not null.
MORVANE_CBOR_DEFINE(MergeStage, record<MergeStage>("MergeStage",
    field("fan_in", &MergeStage::fan_in),
    field("join_keys", &MergeStage::join_keys),
    field("left_join_keys", &MergeStage::left_join_keys),
    field("right_join_keys", &MergeStage::right_join_keys)));

// The 0 is the alternative's index in the `std::variant` base and must follow its order.
MORVANE_CBOR_DEFINE(FlowStage, variants<FlowStage>("FlowStage",
    newtype<0>("Merge")));

}  // namespace morvane::schema_data_pipeline
