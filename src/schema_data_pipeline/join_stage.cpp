#include "schema_data_pipeline/join_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Every member is written, an absent fan-in as null; only an absent retention is left
// out of the join's map.
MORVANE_CBOR_DEFINE(JoinStage, record<JoinStage>("JoinStage",
    field("fan_in", &JoinStage::fan_in),
    field("join_type", &JoinStage::join_type),
    field("left_join_keys", &JoinStage::left_join_keys),
    field("right_join_keys", &JoinStage::right_join_keys),
    field("residual_predicate", &JoinStage::residual_predicate),
    field("build_side", &JoinStage::build_side),
    field("build_side_size_hint", &JoinStage::build_side_size_hint),
    field("probe_side_size_hint", &JoinStage::probe_side_size_hint),
    field("algorithm", &JoinStage::algorithm),
    field("right_input", &JoinStage::right_input),
    field("retention_ms", &JoinStage::retention_ms).skip_if_none()));

MORVANE_CBOR_DEFINE(SetOpStage, record<SetOpStage>("SetOpStage",
    field("fan_in", &SetOpStage::fan_in),
    field("kind", &SetOpStage::kind),
    field("by_name", &SetOpStage::by_name),
    field("right_input", &SetOpStage::right_input)));

}  // namespace morvane::schema_data_pipeline
