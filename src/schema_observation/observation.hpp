#pragma once
// One observation: the key of what was observed, its type and state, and how confident
// its validation and liveness findings are. The four integers are integer-coded kinds
// this system carries without naming their values.

#include <cstdint>
#include <optional>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/record.hpp"
#include "schema_rating/rating_data.hpp"

namespace morvane::schema_observation {

struct ObservationMetadata {
    std::optional<primary_key::PrimaryKeyId> primary_key_id;
    std::int32_t observation_type = 0;
    std::int32_t state = 0;
    std::optional<schema_rating::RatingData> validation_confidence;
    std::int32_t validation_liveness = 0;
    std::optional<schema_rating::RatingData> liveness_confidence;
    std::int32_t marker = 0;
    bool operator==(const ObservationMetadata&) const = default;
};
MORVANE_CBOR_DECLARE(ObservationMetadata);

}  // namespace morvane::schema_observation
