/*
 * Gives the eight command bodies their CBOR form by pairing a string key with a pointer to the
 * member it fills. The key is the contract with stored and sent data: a member can be renamed in
 * C++ freely, but a changed key makes older maps read back with that member at its default.
 * Decoding picks no type by itself, so the caller must choose the payload from the command's type
 * URL first.
 */
#include "schema_agent/workflow_command_payloads.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// A map without timeout_ms or output_limit_bytes reads back as 0, the same as one that carries 0,
// so a consumer cannot tell an absent limit from a zero one.
MORVANE_CBOR_DEFINE(ExecShellPayload, record<ExecShellPayload>("ExecShellPayload",
    field("relative_cwd", &ExecShellPayload::relative_cwd),
    field("command", &ExecShellPayload::command),
    field("argv", &ExecShellPayload::argv),
    field("timeout_ms", &ExecShellPayload::timeout_ms),
    field("allowed_env_keys", &ExecShellPayload::allowed_env_keys),
    field("secret_refs", &ExecShellPayload::secret_refs),
    field("output_limit_bytes", &ExecShellPayload::output_limit_bytes)));

// harness_spec nests a whole record with its own relative_cwd, and nothing here reconciles it with
// the outer one. An empty optional is also not equal to a spec with default members.
MORVANE_CBOR_DEFINE(EnsureSessionPayload, record<EnsureSessionPayload>("EnsureSessionPayload",
    field("session_name", &EnsureSessionPayload::session_name),
    field("relative_cwd", &EnsureSessionPayload::relative_cwd),
    field("harness_kind", &EnsureSessionPayload::harness_kind),
    field("resume_session_id", &EnsureSessionPayload::resume_session_id),
    field("harness_spec", &EnsureSessionPayload::harness_spec)));

MORVANE_CBOR_DEFINE(SendInputPayload, record<SendInputPayload>("SendInputPayload",
    field("session_name", &SendInputPayload::session_name),
    field("input", &SendInputPayload::input),
    field("input_id", &SendInputPayload::input_id)));

MORVANE_CBOR_DEFINE(StopSessionPayload, record<StopSessionPayload>("StopSessionPayload",
    field("session_name", &StopSessionPayload::session_name),
    field("grace_ms", &StopSessionPayload::grace_ms)));

// Three of these keys, all but session_name, return in CheckpointObservationPayload, so keep their
// spelling the same in both.
MORVANE_CBOR_DEFINE(CheckpointPayload, record<CheckpointPayload>("CheckpointPayload",
    field("checkpoint_id", &CheckpointPayload::checkpoint_id),
    field("workspace_generation", &CheckpointPayload::workspace_generation),
    field("session_name", &CheckpointPayload::session_name),
    field("workspace_manifest_digest", &CheckpointPayload::workspace_manifest_digest)));

MORVANE_CBOR_DEFINE(ResumeRunPayload, record<ResumeRunPayload>("ResumeRunPayload",
    field("checkpoint_id", &ResumeRunPayload::checkpoint_id),
    field("new_epoch", &ResumeRunPayload::new_epoch),
    field("provider_session_ref", &ResumeRunPayload::provider_session_ref),
    field("target_executor_id", &ResumeRunPayload::target_executor_id)));

// Shares grace_ms with StopSessionPayload: a stop body with grace_ms 5000 read as this type gives
// 5000 and an empty target_command_id, not an error.
MORVANE_CBOR_DEFINE(CancelAttemptPayload, record<CancelAttemptPayload>("CancelAttemptPayload",
    field("target_command_id", &CancelAttemptPayload::target_command_id),
    field("grace_ms", &CancelAttemptPayload::grace_ms)));

// A missing resolution reads as 0, so code 0 cannot be told from no answer.
MORVANE_CBOR_DEFINE(ResolveIndeterminatePayload, record<ResolveIndeterminatePayload>("ResolveIndeterminatePayload",
    field("target_command_id", &ResolveIndeterminatePayload::target_command_id),
    field("resolution", &ResolveIndeterminatePayload::resolution)));

}  // namespace morvane::schema_agent
