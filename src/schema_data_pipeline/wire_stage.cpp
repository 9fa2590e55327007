#include "schema_data_pipeline/wire_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Never written: a stage entry is written by the PipelineStage writer.
MORVANE_CBOR_DEFINE(WireStage, record<WireStage>("WireStage",
    field("stage_label", &WireStage::stage_label),
    field("stage", &WireStage::stage),
    field("filter", &WireStage::filter),
    field("transform", &WireStage::transform).alias("map"),
    field("aggregate", &WireStage::aggregate).alias("fold"),
    field("merge", &WireStage::merge),
    field("flow", &WireStage::flow),
    field("sort", &WireStage::sort).alias("order"),
    field("exchange", &WireStage::exchange),
    field("join", &WireStage::join),
    field("window", &WireStage::window),
    field("limit", &WireStage::limit),
    field("distinct", &WireStage::distinct),
    field("partitioned_limit", &WireStage::partitioned_limit),
    field("project", &WireStage::project),
    field("set_op", &WireStage::set_op),
    field("http_fetch", &WireStage::http_fetch)));

}  // namespace morvane::schema_data_pipeline
