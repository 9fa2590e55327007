#pragma once
// How a pipeline stage is wired: an edge names the records and datasets that feed it
// and carries three integer codes; a unary flow has at most one edge in and one out, a
// fan-in a list of edges in and at most one out. Nothing here follows or checks edges.

#include <cstdint>
#include <optional>
#include <vector>

#include "primary_key/dataset_reference.hpp"
#include "primary_key/primary_key_id.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct StageEdge {
    std::vector<primary_key::PrimaryKeyId> input_id;
    std::optional<primary_key::DatasetReference> dataset_input;
    std::optional<primary_key::DatasetReference> runtime_dataset_input;
    std::int32_t channel_type = 0;
    std::int32_t cardinality = 0;
    std::int32_t monitor = 0;
    bool operator==(const StageEdge&) const = default;
};
MORVANE_CBOR_DECLARE(StageEdge);

struct UnaryFlow {
    std::optional<StageEdge> stage_input;
    std::optional<StageEdge> stage_output;
    bool operator==(const UnaryFlow&) const = default;
};
MORVANE_CBOR_DECLARE(UnaryFlow);

struct FanIn {
    std::vector<StageEdge> stage_input;
    std::optional<StageEdge> stage_output;
    bool operator==(const FanIn&) const = default;
};
MORVANE_CBOR_DECLARE(FanIn);

}  // namespace morvane::schema_data_pipeline
