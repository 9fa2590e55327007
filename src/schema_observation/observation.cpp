/*
 * Gives the observation record its CBOR field table, pairing each member with its wire name.
 */
#include "schema_observation/observation.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_observation {

// validation_confidence and liveness_confidence are optional ratings, while validation_liveness
// between them is an integer code, so the similar names carry different types on the wire.
MORVANE_CBOR_DEFINE(ObservationMetadata, record<ObservationMetadata>("ObservationMetadata",
    field("primary_key_id", &ObservationMetadata::primary_key_id),
    field("observation_type", &ObservationMetadata::observation_type),
    field("state", &ObservationMetadata::state),
    field("validation_confidence", &ObservationMetadata::validation_confidence),
    field("validation_liveness", &ObservationMetadata::validation_liveness),
    field("liveness_confidence", &ObservationMetadata::liveness_confidence),
    field("marker", &ObservationMetadata::marker)));

}  // namespace morvane::schema_observation
