#include "schema_tx/finance/trailing_stop.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

MORVANE_CBOR_DEFINE(TrailType, variants<TrailType>("TrailType",
    newtype<0>("TrailAmount"),
    newtype<1>("TrailPercent")));

// An absent trail is written as null.
MORVANE_CBOR_DEFINE(TrailingStop, record<TrailingStop>("TrailingStop",
    field("trail_type", &TrailingStop::trail_type)));

}  // namespace morvane::schema_tx
