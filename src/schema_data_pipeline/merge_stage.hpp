#pragma once
// The merge stage: a list of fan-ins and three lists of join-key names. `FlowStage` is
// its older wire form, a union whose one variant `Merge` carries the merge stage; it is
// only ever read, and whoever reads it keeps the merge stage inside.

#include <string>
#include <variant>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/stage_edge.hpp"

namespace morvane::schema_data_pipeline {

struct MergeStage {
    std::vector<FanIn> fan_in;
    std::vector<std::string> join_keys;
    std::vector<std::string> left_join_keys;
    std::vector<std::string> right_join_keys;
    bool operator==(const MergeStage&) const = default;
};
MORVANE_CBOR_DECLARE(MergeStage);

struct FlowStage : std::variant<MergeStage> {
    using variant::variant;
};
MORVANE_CBOR_DECLARE(FlowStage);

}  // namespace morvane::schema_data_pipeline
