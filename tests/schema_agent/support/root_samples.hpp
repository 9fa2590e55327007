/*
 * Builds one filled record for each root type and hands it to the caller's callable, so one
 * generic lambda can treat unrelated types alike. Records with few fields are built by position,
 * which ties them to the field order of their structs; larger ones start from a default through
 * `with` and name the fields they change. The samples are temporaries, so the callable must take
 * them by value or const reference and copy what it wants to keep. Nothing is stored between
 * calls.
 */
#pragma once
// One record of each root type of the agent library, in table order, most of their
// fields set: the codec-root table's test writes and reads them, and the fuzz seeds
// start from them.

#include <optional>
#include <string>
#include <vector>

#include "schema_agent/agent_loop.hpp"
#include "schema_agent/approval.hpp"
#include "schema_agent/support/wire.hpp"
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

namespace morvane::schema_agent::testing {

// Calls `each` with every sample, one call per root type.
template <class Each>
void for_each_root_sample(Each each) {
    // The callable is instantiated for each type below, so its body must compile for all of them.
    each(AgentAction{"shell", "{}", "c1"});
    each(AgentFinal{"ok", 3});
    // The list holds one untouched step and one with an id, so default and filled elements stand
    // side by side.
    each(with<AgentCiWorkflowManifest>([](auto& r) { r.steps.resize(2); r.steps[1].step_id = "s"; }));
    each(AgentExecutorStandingOutcome{1, -1, "t", "b", "s", 7, "a", "r", "br", "h"});
    each(with<AgentExecutorWorkflowManifest>([](auto& r) { r.ticket_id = "T-1"; r.des_ci = true; }));
    each(AgentWorkflowArtifactReference{"a", "o", "d", "text/plain", -1, "r"});
    // The negative kind tests the signed range. The payload byte a0 would be an empty map if read
    // as CBOR, but here it is plain content of a byte field.
    each(with<AgentWorkflowCommand>([](auto& r) { r.command_kind = -1; r.payload_bytes = {0xa0}; }));
    // Two default references give a list of more than one element. The byte ff would end an
    // indefinite item in CBOR, so it must be carried as data and not read as structure.
    each(with<AgentWorkflowEvent>([](auto& r) { r.artifact_refs = {{}, {}}; r.command_bytes = {0xff}; }));
    // The list mixes signs, because CBOR encodes negative integers under another major type than
    // positive ones.
    each(with<AgentWorkflowExecutorPresence>([](auto& r) {
        r.executor_id = "e";
        r.supported_commands = {1, -2};
    }));
    each(AgentWorkflowFencedEventDiagnostic{"e", {0xff}, {0x01}, "pk", "stale"});
    each(AgentWorkflowIntegrityConflictEvidence{"e", "pk", {0x01}, "d1", {0x02}, "d2", "fork"});
    each(with<AgentWorkflowLease>([](auto& r) { r.lease_id = "l"; r.version = 2; r.renewed_at_ms = -1; }));
    each(with<AgentWorkflowNativeCorrelation>([](auto& r) { r.run_id = "r"; r.tmux_server_pid = 42; }));
    each(AgentWorkflowNativeEventAck{1, true, "ev", "", false});
    // Both nested records are assigned with their own fields at defaults, so the sample exercises
    // the nesting and not the content.
    each(with<AgentWorkflowNativeEventEnvelope>([](auto& r) {
        r.event = AgentEvent{};
        r.correlation = AgentWorkflowNativeCorrelation{};
    }));
    each(with<AgentWorkflowRunRequest>([](auto& r) {
        r.input_bytes = {1};
        r.harness_spec = AgentWorkflowHarnessSpec{};
    }));
    each(with<AgentWorkflowRunState>([](auto& r) { r.run_id = "r"; r.status = -3; r.terminal = true; }));
    each(AgentWorkflowTextInput{"hi"});
    each(with<AgentWorkflowToolRequest>([](auto& r) { r.shell = ExecShellPayload{}; r.wait_timeout_ms = 1; }));
    each(AgentWorkflowToolResponse{1, "q", -1, ShellOutcomePayload{}, "ev", ""});
    each(CancelAttemptPayload{"c1", 5000});
    each(CheckpointObservationPayload{"c1", "wmd", 3, "p", {{}}, "cd", AgentWorkflowArtifactReference{}});
    each(CheckpointPayload{"c1", 300, "s1", "ab"});
    each(EnsureSessionPayload{"s1", "src", "claude", "", AgentWorkflowHarnessSpec{}});
    each(ExecShellPayload{"src", "make", {"make"}, 1000, {"PATH"}, {}, 4096});
    each(HarnessObservationPayload{"Stop", "s", "t", "src", "Bash", "ok", 10, "{}", "done"});
    each(HarnessProcessLostPayload{1, 2, "tmux", "c", "e", "h"});
    // Neighbouring flags differ, so two of them swapped in order would not read back equal.
    each(ProviderCacheObservationPayload{"c", "p", 1000, true, false, true, "s", -1});
    // As a CBOR integer -300 takes three bytes, 39 01 2b, because the encoding stores -1 - n, here
    // with n = 299.
    each(ResolveIndeterminatePayload{"c1", -300});
    each(ResumeRunPayload{"c1", 300, "p", "e1"});
    each(SendInputPayload{"s1", "ls\n", "7"});
    each(SessionObservationPayload{"s1", "p", true, ProviderCacheReuseObservation{"p", true, "s", 1000}});
    each(ShellOutcomePayload{-1, 9, 10, true, {'o'}, {'e'}, {{}}});
    each(StopSessionPayload{"s1", 5000});
    // The absent value stands between set fields, so a reader that loses its place after a null
    // would fill the later ones wrongly.
    each(ApprovalDecision{"r1", 2, "ops", "fine", std::nullopt, 5, {1, 2}, {3}});
    // The action is wrapped twice: the record goes into the union, and the union into the member
    // that may also be empty.
    each(ApprovalRequest{"r1", "k", "a", "s", ProposedAction{proposed_action::Action{CustomAction{}}}, 1, "h",
                               "d", "p", {"r0"}, {{"x", "y"}}, 1, 2, std::nullopt, 3, 4});
    each(with<WorkstreamConversationRequest>([](auto& r) { r.user_id = "u"; r.foreground_read = false; }));
    each(with<WorkstreamConversationResponse>([](auto& r) {
        r.accepted = true;
        r.forecast = schema_ops_billing::WorkstreamForecast{};
    }));
    each(WorkstreamConversationTransitionRequest{"c", "m", -1, "T-1", ""});
    each(with<WorkstreamConversationTransitionReceipt>([](auto& r) {
        r.version = 2;
        r.request.ticket_id = "T";
    }));
    // The vector's type is spelled out because assigning a bare `{}` to an optional would clear it
    // and not store an empty list.
    each(with<WorkstreamPermissions>([](auto& r) { r.nodes = std::vector<std::string>{}; }));
    each(WorkstreamRepairRequest{"op", std::nullopt, "ns", std::nullopt, "r"});
    each(WorkstreamRepairReceipt{"op", "ok", std::nullopt, true, -1});
    each(WorkstreamAlarmRequest{"a", "f", 5, std::nullopt, false});
    each(with<WorkstreamInterruptionRequest>([](auto& r) { r.expected_runtime_generation = "g"; }));
    each(with<WorkstreamInterruptionReceipt>([](auto& r) { r.retired_at_ms = 1; r.recovery_reason = "x"; }));
    each(ToolPolicyAllowlistCapSet{"t1", 500, "ops"});
    each(ToolPolicyRetentionSet{"t1", 30, "ops"});
    // `DenyAll` has no fields, so the policy is told by the name of its kind alone and carries an
    // empty payload.
    each(ToolPolicySet{"t1", PolicyConfig{policy_config::Kind{DenyAll{}}}, "ops"});
}

}  // namespace morvane::schema_agent::testing
