// The agent library's root types.

#include "fuzz/roots.hpp"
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

namespace morvane::fuzz {

// Gives the root types that lay_out() in fuzz/entries.cpp checks against
// schema_agent::CBOR_CODEC_ROOTS. Each table entry must find a type here with the same to_cbor
// function, and the number of matches must equal the length of this list, or broken() aborts the
// process. So a record added to that table needs a line here, and one removed there must go here
// too: with the 49 types listed, a table that matches only 48 aborts on the count, while a 50th
// table entry without a type aborts on the lookup.
std::span<const RootType> agent_root_types() {
    using namespace schema_agent;
    // The order here is free, since lay_out() follows the order of the codec-root table and finds
    // each type by function pointer. The string plays no part in the matching; it becomes the
    // entry's name and is what check_root() hands to broken(), so a wrong one would mislabel a
    // failure without stopping the run. A type listed twice makes the list longer than the matches
    // of a table that holds it once, which aborts. Adding a type together with its table entry
    // also changes which entry a given first input byte selects, as entry_of() takes that byte
    // modulo the number of entries.
    static const RootType types[] = {
        root_type<AgentAction>("AgentAction"),
        root_type<AgentFinal>("AgentFinal"),
        root_type<AgentCiWorkflowManifest>("AgentCiWorkflowManifest"),
        root_type<AgentExecutorStandingOutcome>("AgentExecutorStandingOutcome"),
        root_type<AgentExecutorWorkflowManifest>("AgentExecutorWorkflowManifest"),
        root_type<AgentWorkflowArtifactReference>("AgentWorkflowArtifactReference"),
        root_type<AgentWorkflowCommand>("AgentWorkflowCommand"),
        root_type<AgentWorkflowEvent>("AgentWorkflowEvent"),
        root_type<AgentWorkflowExecutorPresence>("AgentWorkflowExecutorPresence"),
        root_type<AgentWorkflowFencedEventDiagnostic>("AgentWorkflowFencedEventDiagnostic"),
        root_type<AgentWorkflowIntegrityConflictEvidence>("AgentWorkflowIntegrityConflictEvidence"),
        root_type<AgentWorkflowLease>("AgentWorkflowLease"),
        root_type<AgentWorkflowNativeCorrelation>("AgentWorkflowNativeCorrelation"),
        root_type<AgentWorkflowNativeEventAck>("AgentWorkflowNativeEventAck"),
        root_type<AgentWorkflowNativeEventEnvelope>("AgentWorkflowNativeEventEnvelope"),
        root_type<AgentWorkflowRunRequest>("AgentWorkflowRunRequest"),
        root_type<AgentWorkflowRunState>("AgentWorkflowRunState"),
        root_type<AgentWorkflowTextInput>("AgentWorkflowTextInput"),
        root_type<AgentWorkflowToolRequest>("AgentWorkflowToolRequest"),
        root_type<AgentWorkflowToolResponse>("AgentWorkflowToolResponse"),
        root_type<CancelAttemptPayload>("CancelAttemptPayload"),
        root_type<CheckpointObservationPayload>("CheckpointObservationPayload"),
        root_type<CheckpointPayload>("CheckpointPayload"),
        root_type<EnsureSessionPayload>("EnsureSessionPayload"),
        root_type<ExecShellPayload>("ExecShellPayload"),
        root_type<HarnessObservationPayload>("HarnessObservationPayload"),
        root_type<HarnessProcessLostPayload>("HarnessProcessLostPayload"),
        root_type<ProviderCacheObservationPayload>("ProviderCacheObservationPayload"),
        root_type<ResolveIndeterminatePayload>("ResolveIndeterminatePayload"),
        root_type<ResumeRunPayload>("ResumeRunPayload"),
        root_type<SendInputPayload>("SendInputPayload"),
        root_type<SessionObservationPayload>("SessionObservationPayload"),
        root_type<ShellOutcomePayload>("ShellOutcomePayload"),
        root_type<StopSessionPayload>("StopSessionPayload"),
        root_type<ApprovalDecision>("ApprovalDecision"),
        root_type<ApprovalRequest>("ApprovalRequest"),
        root_type<WorkstreamConversationRequest>("WorkstreamConversationRequest"),
        root_type<WorkstreamConversationResponse>("WorkstreamConversationResponse"),
        root_type<WorkstreamConversationTransitionRequest>("WorkstreamConversationTransitionRequest"),
        root_type<WorkstreamConversationTransitionReceipt>("WorkstreamConversationTransitionReceipt"),
        root_type<WorkstreamPermissions>("WorkstreamPermissions"),
        root_type<WorkstreamRepairRequest>("WorkstreamRepairRequest"),
        root_type<WorkstreamRepairReceipt>("WorkstreamRepairReceipt"),
        root_type<WorkstreamAlarmRequest>("WorkstreamAlarmRequest"),
        root_type<WorkstreamInterruptionRequest>("WorkstreamInterruptionRequest"),
        root_type<WorkstreamInterruptionReceipt>("WorkstreamInterruptionReceipt"),
        root_type<ToolPolicyAllowlistCapSet>("ToolPolicyAllowlistCapSet"),
        root_type<ToolPolicyRetentionSet>("ToolPolicyRetentionSet"),
        root_type<ToolPolicySet>("ToolPolicySet"),
    };
    // The span points into the static array, so it stays valid after the return; an automatic
    // array would leave it dangling.
    return types;
}

}  // namespace morvane::fuzz
