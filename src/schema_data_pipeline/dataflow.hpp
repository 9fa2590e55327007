#pragma once
// The root record of a data pipeline: its stages in order, an optional limit and offset,
// an optional source and sink, a stream-mode code, parameter overlays and optional
// resource-limit overrides. Nothing here checks that the stages fit together.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/param_overlay.hpp"
#include "schema_data_pipeline/pipeline_operation.hpp"
#include "schema_data_pipeline/resource_limit_overrides.hpp"
#include "schema_data_pipeline/source_sink.hpp"

namespace morvane::schema_data_pipeline {

// One entry of a dataflow's stage list: a label and at most one operation. Written as
// {"stage_label", "stage"}; read also in the flat form where the operation sits under a
// key named after its kind (see wire_stage.hpp).
struct PipelineStage {
    std::string stage_label;
    std::optional<PipelineOperation> stage;
    bool operator==(const PipelineStage&) const = default;
};
MORVANE_CBOR_DECLARE(PipelineStage);

// The routes by which a stage entry is read at the reader's position; its reader takes
// the direct one and, where that declines, the sorted one (the reference reading takes
// the tree). Each is here so that they can be held to one another.
// - `read_stage_direct`: straight into the wire record; false, with the reader back
//   where it started, where the two readings could read otherwise or the read fails;
// - `read_stage_sorted`: the two readings, the first in one pass;
// - `read_stage_by_tree`: the two readings through the generic value tree.
bool read_stage_direct(schema_base::CborReader& r, PipelineStage& out);
bool read_stage_sorted(schema_base::CborReader& r, PipelineStage& out);
bool read_stage_by_tree(schema_base::CborReader& r, PipelineStage& out);

struct Dataflow {
    std::vector<PipelineStage> stages;
    std::optional<std::int64_t> limit;
    std::optional<std::int64_t> offset;
    std::optional<Source> source;
    std::optional<Sink> sink;
    std::int32_t stream_mode = 0;
    std::vector<ParamOverlay> param_overlay;
    std::optional<ResourceLimitOverrides> resource_limit_overrides;
    bool operator==(const Dataflow&) const = default;
};
MORVANE_CBOR_DECLARE(Dataflow);

}  // namespace morvane::schema_data_pipeline
