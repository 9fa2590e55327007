#pragma once
// Parameter overlays of a dataflow: each names a parameter and a filter column, carries
// four integer codes (carried, not interpreted) and may map input texts to output texts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct ParamOverlayValueMap {
    std::string input;
    std::string output;
    bool operator==(const ParamOverlayValueMap&) const = default;
};
MORVANE_CBOR_DECLARE(ParamOverlayValueMap);

struct ParamOverlay {
    std::int32_t source = 0;
    std::string param_name;
    std::int32_t target = 0;
    std::string filter_column;
    std::int32_t op = 0;
    std::int32_t value_type = 0;
    bool apply_when_empty = false;
    std::optional<std::vector<ParamOverlayValueMap>> value_map;  // absent differs from empty
    std::optional<std::string> strip_prefix;
    std::optional<bool> require_unreserved;
    bool operator==(const ParamOverlay&) const = default;
};
MORVANE_CBOR_DECLARE(ParamOverlay);

}  // namespace morvane::schema_data_pipeline
