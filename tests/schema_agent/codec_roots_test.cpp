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
#include "schema_agent/support/root_samples.hpp"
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

// Looks up the table place of each listed record type and checks that the places run upwards from
// the first entry to the last, then puts sample records and faulty bytes through the entries. The
// lookup by type is what links a record to its entry in all the direct calls here. The order is
// not alphabetical, since AgentFinal stands before AgentCiWorkflowManifest, so neither this list
// nor the table may simply be sorted by name. Adding a root means adding it at the same position
// in both and raising the expected count.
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
    // The first and last listed roots are pinned to the ends of the table, so an entry added
    // before or after them fails here as well as in the count.
    EXPECT_EQ(places.front(), 0u);
    EXPECT_EQ(places.back(), CBOR_CODEC_ROOTS.size() - 1);
    // The table is complete: every root listed above, and nothing else.
    EXPECT_EQ(CBOR_CODEC_ROOTS.size(), 49u);
    // Compares the hand-written list with the table, so that a root added to the table alone is
    // noticed.
    EXPECT_EQ(places.size(), CBOR_CODEC_ROOTS.size());
    // A place at or beyond the table's size names no entry. The order check below compares places
    // with one another and not with that size.
    for (const std::size_t at : places) EXPECT_LT(at, CBOR_CODEC_ROOTS.size());
    // If a root moves ahead of one listed earlier, its place becomes smaller than its neighbour's
    // and this fails.
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
}

TEST(AgentCodecRoots, EveryEntryWritesAndReadsItsRecord) {
    // The lambda is generic so that the sample's own type reaches check_root, which needs it to
    // pick the matching table entry.
    for_each_root_sample([](const auto& value) { check_root(value); });
}

TEST(AgentCodecRoots, RootsReadOnlyTheWholeInput) {
    // Indexing past the table would be undefined behaviour, so the test stops here if the root is
    // missing. AgentAction comes before AgentFinal in the fixed order, so this one bound also
    // covers its index.
    ASSERT_LT(root_index<AgentFinal>(), CBOR_CODEC_ROOTS.size());
    // A complete action with three empty texts: 1 byte for the map head, then 11, 16 and 14 for
    // the entries, 42 in all.
    auto longer = hex("a3 69 746f6f6c5f6e616d65 60 6e 617267756d656e74735f6a736f6e 60 6c 746f6f6c5f63616c6c5f6964 60");
    longer.push_back(0);
    AgentAction action;
    // The entry writes into the record whose address it is given, so that record must be of the
    // type used for the index.
    const auto trailing = CBOR_CODEC_ROOTS[root_index<AgentAction>()].from_cbor(longer, &action);
    ASSERT_FALSE(trailing);
    // The extra zero is byte 43, and the offset counts it.
    EXPECT_EQ(trailing.error().display(), "trailing data at offset 43");

    AgentFinal final;
    // A lone null is not read as a default record; the message names the struct that was expected.
    const auto null_final = CBOR_CODEC_ROOTS[root_index<AgentFinal>()].from_cbor(hex("f6"), &final);
    ASSERT_FALSE(null_final);
    EXPECT_EQ(null_final.error().display(), "invalid type: null, expected struct AgentFinal");
    // The earlier action is used again as the target, which is fine because the test looks at the
    // error and not at the record.
    const auto null_action = CBOR_CODEC_ROOTS[root_index<AgentAction>()].from_cbor(hex("f6"), &action);
    ASSERT_FALSE(null_action);
    EXPECT_EQ(null_action.error().display(), "invalid type: null, expected struct AgentAction");
}

}  // namespace
}  // namespace morvane::schema_agent
