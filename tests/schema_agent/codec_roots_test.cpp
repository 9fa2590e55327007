// The agent library's codec-root table: every entry in its place, writing and reading its
// own record.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "schema_agent/agent_loop.hpp"
#include "schema_agent/approval.hpp"
#include "schema_agent/codec_roots.hpp"
#include "schema_agent/support/records.hpp"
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

namespace morvane::schema_agent {
namespace {

using namespace testing;

TEST(AgentCodecRoots, ListTheRootsInTheirFixedOrder) {
    // Table places of the roots in their order; each must be present.
    const std::vector<std::size_t> places = {
        root_index<AgentAction>(),
        root_index<AgentFinal>(),
        root_index<AgentCiWorkflowManifest>(),
        root_index<AgentExecutorStandingOutcome>(),
        root_index<AgentExecutorWorkflowManifest>(),
        root_index<AgentWorkflowArtifactReference>(),
        root_index<AgentWorkflowCommand>(),
        root_index<AgentWorkflowEvent>(),
        root_index<AgentWorkflowExecutorPresence>(),
        root_index<AgentWorkflowFencedEventDiagnostic>(),
        root_index<AgentWorkflowIntegrityConflictEvidence>(),
        root_index<AgentWorkflowLease>(),
        root_index<AgentWorkflowNativeCorrelation>(),
        root_index<AgentWorkflowNativeEventAck>(),
        root_index<AgentWorkflowNativeEventEnvelope>(),
        root_index<AgentWorkflowRunRequest>(),
        root_index<AgentWorkflowRunState>(),
        root_index<AgentWorkflowTextInput>(),
        root_index<AgentWorkflowToolRequest>(),
        root_index<AgentWorkflowToolResponse>(),
        root_index<CancelAttemptPayload>(),
        root_index<CheckpointObservationPayload>(),
        root_index<CheckpointPayload>(),
        root_index<EnsureSessionPayload>(),
        root_index<ExecShellPayload>(),
        root_index<HarnessObservationPayload>(),
        root_index<HarnessProcessLostPayload>(),
        root_index<ProviderCacheObservationPayload>(),
        root_index<ResolveIndeterminatePayload>(),
        root_index<ResumeRunPayload>(),
        root_index<SendInputPayload>(),
        root_index<SessionObservationPayload>(),
        root_index<ShellOutcomePayload>(),
        root_index<StopSessionPayload>(),
        root_index<ApprovalDecision>(),
        root_index<ApprovalRequest>(),
        root_index<WorkstreamConversationRequest>(),
        root_index<WorkstreamConversationResponse>(),
        root_index<WorkstreamConversationTransitionRequest>(),
        root_index<WorkstreamConversationTransitionReceipt>(),
        root_index<WorkstreamPermissions>(),
        root_index<WorkstreamRepairRequest>(),
        root_index<WorkstreamRepairReceipt>(),
        root_index<WorkstreamAlarmRequest>(),
        root_index<WorkstreamInterruptionRequest>(),
        root_index<WorkstreamInterruptionReceipt>(),
        root_index<ToolPolicyAllowlistCapSet>(),
        root_index<ToolPolicyRetentionSet>(),
        root_index<ToolPolicySet>(),
    };
    EXPECT_EQ(places.front(), 0u);
    EXPECT_EQ(places.back(), CBOR_CODEC_ROOTS.size() - 1);
    // The table is complete: every root listed above, and nothing else.
    EXPECT_EQ(CBOR_CODEC_ROOTS.size(), 49u);
    EXPECT_EQ(places.size(), CBOR_CODEC_ROOTS.size());
    for (const std::size_t at : places) EXPECT_LT(at, CBOR_CODEC_ROOTS.size());
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
}

TEST(AgentCodecRoots, EveryEntryWritesAndReadsItsRecord) {
    check_root(AgentAction{"shell", "{}", "c1"});
    check_root(AgentFinal{"ok", 3});
    check_root(with<AgentCiWorkflowManifest>([](auto& r) { r.steps.resize(2); r.steps[1].step_id = "s"; }));
    check_root(AgentExecutorStandingOutcome{1, -1, "t", "b", "s", 7, "a", "r", "br", "h"});
    check_root(with<AgentExecutorWorkflowManifest>([](auto& r) { r.ticket_id = "T-1"; r.des_ci = true; }));
    check_root(AgentWorkflowArtifactReference{"a", "o", "d", "text/plain", -1, "r"});
    check_root(with<AgentWorkflowCommand>([](auto& r) { r.command_kind = -1; r.payload_bytes = {0xa0}; }));
    check_root(with<AgentWorkflowEvent>([](auto& r) { r.artifact_refs = {{}, {}}; r.command_bytes = {0xff}; }));
    check_root(with<AgentWorkflowExecutorPresence>([](auto& r) {
        r.executor_id = "e";
        r.supported_commands = {1, -2};
    }));
    check_root(AgentWorkflowFencedEventDiagnostic{"e", {0xff}, {0x01}, "pk", "stale"});
    check_root(AgentWorkflowIntegrityConflictEvidence{"e", "pk", {0x01}, "d1", {0x02}, "d2", "fork"});
    check_root(with<AgentWorkflowLease>([](auto& r) { r.lease_id = "l"; r.version = 2; r.renewed_at_ms = -1; }));
    check_root(with<AgentWorkflowNativeCorrelation>([](auto& r) { r.run_id = "r"; r.tmux_server_pid = 42; }));
    check_root(AgentWorkflowNativeEventAck{1, true, "ev", "", false});
    check_root(with<AgentWorkflowNativeEventEnvelope>([](auto& r) {
        r.event = AgentEvent{};
        r.correlation = AgentWorkflowNativeCorrelation{};
    }));
    check_root(with<AgentWorkflowRunRequest>([](auto& r) {
        r.input_bytes = {1};
        r.harness_spec = AgentWorkflowHarnessSpec{};
    }));
    check_root(with<AgentWorkflowRunState>([](auto& r) { r.run_id = "r"; r.status = -3; r.terminal = true; }));
    check_root(AgentWorkflowTextInput{"hi"});
    check_root(with<AgentWorkflowToolRequest>([](auto& r) { r.shell = ExecShellPayload{}; r.wait_timeout_ms = 1; }));
    check_root(AgentWorkflowToolResponse{1, "q", -1, ShellOutcomePayload{}, "ev", ""});
    check_root(CancelAttemptPayload{"c1", 5000});
    check_root(CheckpointObservationPayload{"c1", "wmd", 3, "p", {{}}, "cd", AgentWorkflowArtifactReference{}});
    check_root(CheckpointPayload{"c1", 300, "s1", "ab"});
    check_root(EnsureSessionPayload{"s1", "src", "claude", "", AgentWorkflowHarnessSpec{}});
    check_root(ExecShellPayload{"src", "make", {"make"}, 1000, {"PATH"}, {}, 4096});
    check_root(HarnessObservationPayload{"Stop", "s", "t", "src", "Bash", "ok", 10, "{}", "done"});
    check_root(HarnessProcessLostPayload{1, 2, "tmux", "c", "e", "h"});
    check_root(ProviderCacheObservationPayload{"c", "p", 1000, true, false, true, "s", -1});
    check_root(ResolveIndeterminatePayload{"c1", -300});
    check_root(ResumeRunPayload{"c1", 300, "p", "e1"});
    check_root(SendInputPayload{"s1", "ls\n", "7"});
    check_root(SessionObservationPayload{"s1", "p", true, ProviderCacheReuseObservation{"p", true, "s", 1000}});
    check_root(ShellOutcomePayload{-1, 9, 10, true, {'o'}, {'e'}, {{}}});
    check_root(StopSessionPayload{"s1", 5000});
    check_root(ApprovalDecision{"r1", 2, "ops", "fine", std::nullopt, 5, {1, 2}, {3}});
    check_root(ApprovalRequest{"r1", "k", "a", "s", ProposedAction{proposed_action::Action{CustomAction{}}}, 1, "h",
                               "d", "p", {"r0"}, {{"x", "y"}}, 1, 2, std::nullopt, 3, 4});
    check_root(with<WorkstreamConversationRequest>([](auto& r) { r.user_id = "u"; r.foreground_read = false; }));
    check_root(with<WorkstreamConversationResponse>([](auto& r) {
        r.accepted = true;
        r.forecast = schema_ops_billing::WorkstreamForecast{};
    }));
    check_root(WorkstreamConversationTransitionRequest{"c", "m", -1, "T-1", ""});
    check_root(with<WorkstreamConversationTransitionReceipt>([](auto& r) {
        r.version = 2;
        r.request.ticket_id = "T";
    }));
    check_root(with<WorkstreamPermissions>([](auto& r) { r.nodes = std::vector<std::string>{}; }));
    check_root(WorkstreamRepairRequest{"op", std::nullopt, "ns", std::nullopt, "r"});
    check_root(WorkstreamRepairReceipt{"op", "ok", std::nullopt, true, -1});
    check_root(WorkstreamAlarmRequest{"a", "f", 5, std::nullopt, false});
    check_root(with<WorkstreamInterruptionRequest>([](auto& r) { r.expected_runtime_generation = "g"; }));
    check_root(with<WorkstreamInterruptionReceipt>([](auto& r) { r.retired_at_ms = 1; r.recovery_reason = "x"; }));
    check_root(ToolPolicyAllowlistCapSet{"t1", 500, "ops"});
    check_root(ToolPolicyRetentionSet{"t1", 30, "ops"});
    check_root(ToolPolicySet{"t1", PolicyConfig{policy_config::Kind{DenyAll{}}}, "ops"});
}

TEST(AgentCodecRoots, RootsReadOnlyTheWholeInput) {
    ASSERT_LT(root_index<AgentFinal>(), CBOR_CODEC_ROOTS.size());
    auto longer = hex("a3 69 746f6f6c5f6e616d65 60 6e 617267756d656e74735f6a736f6e 60 6c 746f6f6c5f63616c6c5f6964 60");
    longer.push_back(0);
    AgentAction action;
    const auto trailing = CBOR_CODEC_ROOTS[root_index<AgentAction>()].from_cbor(longer, &action);
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().display(), "trailing data at offset 43");

    AgentFinal final;
    const auto null_final = CBOR_CODEC_ROOTS[root_index<AgentFinal>()].from_cbor(hex("f6"), &final);
    ASSERT_FALSE(null_final);
    EXPECT_EQ(null_final.error().display(), "invalid type: null, expected struct AgentFinal");
    const auto null_action = CBOR_CODEC_ROOTS[root_index<AgentAction>()].from_cbor(hex("f6"), &action);
    ASSERT_FALSE(null_action);
    EXPECT_EQ(null_action.error().display(), "invalid type: null, expected struct AgentAction");
}

}  // namespace
}  // namespace morvane::schema_agent
