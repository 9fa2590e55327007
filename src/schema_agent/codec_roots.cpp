/*
 * Builds a constant table with one entry for each record that is written and read on its own, and
 * exposes it as a span. An entry is made from the record type alone, which is why the headers of
 * all the families are included here. Being declared with a codec does not make a record a root:
 * AgentEvent and ExecutionRecord have no entry. The order is not alphabetical, as
 * WorkstreamConversationTransitionRequest stands before WorkstreamConversationTransitionReceipt,
 * so sorting the list would break the fixed order.
 */
#include "schema_agent/codec_roots.hpp"

#include "schema_agent/agent_loop.hpp"
#include "schema_agent/approval.hpp"
#include "schema_agent/tool_policy.hpp"
#include "schema_agent/workflow_artifact.hpp"
#include "schema_agent/workflow_command_payloads.hpp"
#include "schema_agent/workflow_executor.hpp"
#include "schema_agent/workflow_integrity.hpp"
#include "schema_agent/workflow_journal.hpp"
#include "schema_agent/workflow_manifests.hpp"
#include "schema_agent/workflow_native_bridge.hpp"
#include "schema_agent/workflow_observations.hpp"
#include "schema_agent/workflow_run.hpp"
#include "schema_agent/workflow_text_input.hpp"
#include "schema_agent/workstream_conversation.hpp"

namespace morvane::schema_agent {
namespace {
using schema_base::codec_root;

// In their fixed order; the records of each family join at their places.
constexpr schema_base::CodecRoot ROOTS[] = {
    codec_root<AgentAction>(),
    codec_root<AgentFinal>(),
    codec_root<AgentCiWorkflowManifest>(),
    codec_root<AgentExecutorStandingOutcome>(),
    codec_root<AgentExecutorWorkflowManifest>(),
    codec_root<AgentWorkflowArtifactReference>(),
    codec_root<AgentWorkflowCommand>(),
    codec_root<AgentWorkflowEvent>(),
    codec_root<AgentWorkflowExecutorPresence>(),
    codec_root<AgentWorkflowFencedEventDiagnostic>(),
    codec_root<AgentWorkflowIntegrityConflictEvidence>(),
    codec_root<AgentWorkflowLease>(),
    codec_root<AgentWorkflowNativeCorrelation>(),
    codec_root<AgentWorkflowNativeEventAck>(),
    codec_root<AgentWorkflowNativeEventEnvelope>(),
    codec_root<AgentWorkflowRunRequest>(),
    codec_root<AgentWorkflowRunState>(),
    codec_root<AgentWorkflowTextInput>(),
    codec_root<AgentWorkflowToolRequest>(),
    codec_root<AgentWorkflowToolResponse>(),
    codec_root<CancelAttemptPayload>(),
    codec_root<CheckpointObservationPayload>(),
    codec_root<CheckpointPayload>(),
    codec_root<EnsureSessionPayload>(),
    codec_root<ExecShellPayload>(),
    codec_root<HarnessObservationPayload>(),
    codec_root<HarnessProcessLostPayload>(),
    codec_root<ProviderCacheObservationPayload>(),
    codec_root<ResolveIndeterminatePayload>(),
    codec_root<ResumeRunPayload>(),
    codec_root<SendInputPayload>(),
    codec_root<SessionObservationPayload>(),
    codec_root<ShellOutcomePayload>(),
    codec_root<StopSessionPayload>(),
    codec_root<ApprovalDecision>(),
    codec_root<ApprovalRequest>(),
    codec_root<WorkstreamConversationRequest>(),
    codec_root<WorkstreamConversationResponse>(),
    codec_root<WorkstreamConversationTransitionRequest>(),
    codec_root<WorkstreamConversationTransitionReceipt>(),
    codec_root<WorkstreamPermissions>(),
    codec_root<WorkstreamRepairRequest>(),
    codec_root<WorkstreamRepairReceipt>(),
    codec_root<WorkstreamAlarmRequest>(),
    codec_root<WorkstreamInterruptionRequest>(),
    codec_root<WorkstreamInterruptionReceipt>(),
    codec_root<ToolPolicyAllowlistCapSet>(),
    codec_root<ToolPolicyRetentionSet>(),
    codec_root<ToolPolicySet>(),
};
}  // namespace

// The span owns nothing; it views ROOTS, whose static storage keeps it valid for the whole
// program. Its length comes from the array type, so a new entry needs no count to be updated. The
// `extern` declaration in the included header gives this const object external linkage; without it
// the name would be local to this source file. Both the array and the span are
// constant-initialized, so initializers of other static objects can already read the table.
const std::span<const schema_base::CodecRoot> CBOR_CODEC_ROOTS{ROOTS};

}  // namespace morvane::schema_agent
