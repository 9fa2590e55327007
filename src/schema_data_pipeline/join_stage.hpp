#pragma once
// Stages that combine a fan-in of inputs with a right input: the join, with its key
// lists, side and algorithm codes and size hints, and the set operation. The codes have
// no names here and the byte lists (arrays of small integers on the wire) are opaque.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/stage_edge.hpp"

namespace morvane::schema_data_pipeline {

struct JoinStage {
    std::optional<FanIn> fan_in;
    std::int32_t join_type = 0;
    std::vector<std::string> left_join_keys;
    std::vector<std::string> right_join_keys;
    std::vector<std::uint8_t> residual_predicate;
    std::int32_t build_side = 0;
    std::int64_t build_side_size_hint = 0;
    std::int64_t probe_side_size_hint = 0;
    std::int32_t algorithm = 0;
    std::vector<std::uint8_t> right_input;
    std::optional<std::int64_t> retention_ms;
    bool operator==(const JoinStage&) const = default;
};
MORVANE_CBOR_DECLARE(JoinStage);

struct SetOpStage {
    std::optional<FanIn> fan_in;
    std::int32_t kind = 0;
    bool by_name = false;
    std::vector<std::uint8_t> right_input;
    bool operator==(const SetOpStage&) const = default;
};
MORVANE_CBOR_DECLARE(SetOpStage);

}  // namespace morvane::schema_data_pipeline
