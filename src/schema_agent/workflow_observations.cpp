/*
 * Binds what a run reports back to CBOR keys: shell results, harness activity, a lost harness
 * process, sessions, checkpoints and provider cache reuse. Some records stand inside others: the
 * shell outcome goes into a tool response, and the cache reuse observation into a session
 * observation. Fields that link reports, such as checkpoint_id and provider_session_ref, keep the
 * same key across records, so a consumer can join them by value.
 */
#include "schema_agent/workflow_observations.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// The two output streams are marked byte_string() because a program may print bytes that are not
// valid UTF-8, which a CBOR text string must be. One output_truncated flag serves both streams, so
// it does not say which was cut.
MORVANE_CBOR_DEFINE(ShellOutcomePayload, record<ShellOutcomePayload>("ShellOutcomePayload",
    field("exit_code", &ShellOutcomePayload::exit_code),
    field("signal", &ShellOutcomePayload::signal),
    field("duration_ms", &ShellOutcomePayload::duration_ms),
    field("output_truncated", &ShellOutcomePayload::output_truncated),
    field("stdout_inline", &ShellOutcomePayload::stdout_inline).byte_string(),
    field("stderr_inline", &ShellOutcomePayload::stderr_inline).byte_string(),
    field("artifact_refs", &ShellOutcomePayload::artifact_refs)));

// metadata_json is bound as a single field, so its JSON stays nested inside the CBOR and a
// consumer has to parse it separately. tool_use_id has the same key as in
// AgentWorkflowToolRequest.
MORVANE_CBOR_DEFINE(HarnessObservationPayload, record<HarnessObservationPayload>("HarnessObservationPayload",
    field("hook_event", &HarnessObservationPayload::hook_event),
    field("session_id", &HarnessObservationPayload::session_id),
    field("tool_use_id", &HarnessObservationPayload::tool_use_id),
    field("relative_cwd", &HarnessObservationPayload::relative_cwd),
    field("tool_name", &HarnessObservationPayload::tool_name),
    field("outcome", &HarnessObservationPayload::outcome),
    field("duration_ms", &HarnessObservationPayload::duration_ms),
    field("metadata_json", &HarnessObservationPayload::metadata_json),
    field("last_assistant_message", &HarnessObservationPayload::last_assistant_message)));

// Names the tmux session but holds none of the server details that AgentWorkflowNativeCorrelation
// has, so by itself it cannot tell a session from a later one of the same name.
MORVANE_CBOR_DEFINE(HarnessProcessLostPayload, record<HarnessProcessLostPayload>("HarnessProcessLostPayload",
    field("version", &HarnessProcessLostPayload::version),
    field("prior_execution_epoch", &HarnessProcessLostPayload::prior_execution_epoch),
    field("tmux_session_name", &HarnessProcessLostPayload::tmux_session_name),
    field("send_input_command_id", &HarnessProcessLostPayload::send_input_command_id),
    field("send_input_terminal_event_id", &HarnessProcessLostPayload::send_input_terminal_event_id),
    field("last_harness_event_id", &HarnessProcessLostPayload::last_harness_event_id)));

// Nested in SessionObservationPayload, where provider_session_ref also appears at the outer level;
// nothing here makes the two agree.
MORVANE_CBOR_DEFINE(ProviderCacheReuseObservation,
    record<ProviderCacheReuseObservation>("ProviderCacheReuseObservation",
    field("provider_session_ref", &ProviderCacheReuseObservation::provider_session_ref),
    field("cache_reused", &ProviderCacheReuseObservation::cache_reused),
    field("observation_source", &ProviderCacheReuseObservation::observation_source),
    field("observed_at_ms", &ProviderCacheReuseObservation::observed_at_ms)));

MORVANE_CBOR_DEFINE(SessionObservationPayload, record<SessionObservationPayload>("SessionObservationPayload",
    field("session_name", &SessionObservationPayload::session_name),
    field("provider_session_ref", &SessionObservationPayload::provider_session_ref),
    field("existed", &SessionObservationPayload::existed),
    field("provider_cache_reuse_observation", &SessionObservationPayload::provider_cache_reuse_observation)));

// Two digests and two artifact keys sit side by side: workspace_manifest_digest is apart from
// checkpoint_digest, and checkpoint_artifact is apart from the artifact_refs list. Nothing here
// copies one into the other, so a producer must fill each.
MORVANE_CBOR_DEFINE(CheckpointObservationPayload, record<CheckpointObservationPayload>("CheckpointObservationPayload",
    field("checkpoint_id", &CheckpointObservationPayload::checkpoint_id),
    field("workspace_manifest_digest", &CheckpointObservationPayload::workspace_manifest_digest),
    field("workspace_generation", &CheckpointObservationPayload::workspace_generation),
    field("provider_session_ref", &CheckpointObservationPayload::provider_session_ref),
    field("artifact_refs", &CheckpointObservationPayload::artifact_refs),
    field("checkpoint_digest", &CheckpointObservationPayload::checkpoint_digest),
    field("checkpoint_artifact", &CheckpointObservationPayload::checkpoint_artifact)));

// Holds the reuse observation flat, under other keys than ProviderCacheReuseObservation:
// cache_reused_observed there is cache_reused, and reuse_observed_at_ms is observed_at_ms. Reading
// one type's bytes as the other would carry over provider_session_ref alone.
// reuse_observation_available is a separate flag, so that a false cache_reused_observed can be
// told from no observation.
MORVANE_CBOR_DEFINE(ProviderCacheObservationPayload,
    record<ProviderCacheObservationPayload>("ProviderCacheObservationPayload",
    field("checkpoint_id", &ProviderCacheObservationPayload::checkpoint_id),
    field("provider_session_ref", &ProviderCacheObservationPayload::provider_session_ref),
    field("cache_age_ms", &ProviderCacheObservationPayload::cache_age_ms),
    field("cache_eligible", &ProviderCacheObservationPayload::cache_eligible),
    field("cache_reused_observed", &ProviderCacheObservationPayload::cache_reused_observed),
    field("reuse_observation_available", &ProviderCacheObservationPayload::reuse_observation_available),
    field("reuse_observation_source", &ProviderCacheObservationPayload::reuse_observation_source),
    field("reuse_observed_at_ms", &ProviderCacheObservationPayload::reuse_observed_at_ms)));

}  // namespace morvane::schema_agent
