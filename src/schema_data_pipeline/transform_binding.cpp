#include "schema_data_pipeline/transform_binding.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Always all 21 members; an absent source or target is null.
MORVANE_CBOR_DEFINE(TransformBinding, record<TransformBinding>("TransformBinding",
    field("id", &TransformBinding::id),
    field("transform_qualified_name", &TransformBinding::transform_qualified_name),
    field("transform_version", &TransformBinding::transform_version),
    field("source", &TransformBinding::source),
    field("target", &TransformBinding::target),
    field("mode", &TransformBinding::mode),
    field("cron_schedule", &TransformBinding::cron_schedule),
    field("enabled", &TransformBinding::enabled),
    field("created_ts_ms", &TransformBinding::created_ts_ms),
    field("updated_ts_ms", &TransformBinding::updated_ts_ms),
    field("class", &TransformBinding::class_),
    field("expected_input_class", &TransformBinding::expected_input_class),
    field("produces_output_class", &TransformBinding::produces_output_class),
    field("requires_determinism", &TransformBinding::requires_determinism),
    field("required_node_capabilities", &TransformBinding::required_node_capabilities),
    field("override_set_id", &TransformBinding::override_set_id),
    field("transform_artifact_digest", &TransformBinding::transform_artifact_digest),
    field("max_attempts", &TransformBinding::max_attempts),
    field("retry_initial_backoff_ms", &TransformBinding::retry_initial_backoff_ms),
    field("retry_max_backoff_ms", &TransformBinding::retry_max_backoff_ms),
    field("max_staleness_minutes", &TransformBinding::max_staleness_minutes)));

}  // namespace morvane::schema_data_pipeline
