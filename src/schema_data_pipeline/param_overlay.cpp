/*
 * Maps parameter overlays and their value-map entries to CBOR. The entry record is defined apart
 * from the overlay because other records nest it too.
 */
#include "schema_data_pipeline/param_overlay.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// NamedReadFilter and RecordSubmitField also use this entry for their own `value_map`, so changing
// a key here changes their wire forms as well.
MORVANE_CBOR_DEFINE(ParamOverlayValueMap, record<ParamOverlayValueMap>("ParamOverlayValueMap",
    field("input", &ParamOverlayValueMap::input),
    field("output", &ParamOverlayValueMap::output)));

// `value_map` is the only member left out when absent; the other optionals are null.
MORVANE_CBOR_DEFINE(ParamOverlay, record<ParamOverlay>("ParamOverlay",
    field("source", &ParamOverlay::source),
    field("param_name", &ParamOverlay::param_name),
    field("target", &ParamOverlay::target),
    field("filter_column", &ParamOverlay::filter_column),
    field("op", &ParamOverlay::op),
    field("value_type", &ParamOverlay::value_type),
    field("apply_when_empty", &ParamOverlay::apply_when_empty),
    field("value_map", &ParamOverlay::value_map).skip_if_none(),
    field("strip_prefix", &ParamOverlay::strip_prefix),
    field("require_unreserved", &ParamOverlay::require_unreserved)));

}  // namespace morvane::schema_data_pipeline
