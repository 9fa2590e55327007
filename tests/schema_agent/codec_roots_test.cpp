// The agent library's codec-root table: every entry in its place, writing and reading its
// own record.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "schema_agent/agent_loop.hpp"
#include "schema_agent/approval.hpp"
#include "schema_agent/codec_roots.hpp"
#include "schema_agent/support/records.hpp"
#include "schema_agent/tool_policy.hpp"

namespace morvane::schema_agent {
namespace {

using namespace testing;

TEST(AgentCodecRoots, ListTheRootsInTheirFixedOrder) {
    // Table places of the roots in their order; each must be present.
    const std::vector<std::size_t> places = {
        root_index<AgentAction>(),
        root_index<AgentFinal>(),
        root_index<ApprovalDecision>(),
        root_index<ApprovalRequest>(),
        root_index<ToolPolicyAllowlistCapSet>(),
        root_index<ToolPolicyRetentionSet>(),
        root_index<ToolPolicySet>(),
    };
    EXPECT_EQ(places.front(), 0u);
    EXPECT_EQ(places.back(), CBOR_CODEC_ROOTS.size() - 1);
    for (const std::size_t at : places) EXPECT_LT(at, CBOR_CODEC_ROOTS.size());
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
}

TEST(AgentCodecRoots, EveryEntryWritesAndReadsItsRecord) {
    check_root(AgentAction{"shell", "{}", "c1"});
    check_root(AgentFinal{"ok", 3});
    check_root(ApprovalDecision{"r1", 2, "ops", "fine", std::nullopt, 5, {1, 2}, {3}});
    check_root(ApprovalRequest{"r1", "k", "a", "s", ProposedAction{proposed_action::Action{CustomAction{}}}, 1, "h",
                               "d", "p", {"r0"}, {{"x", "y"}}, 1, 2, std::nullopt, 3, 4});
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
