// The agent library's codec-root table: every entry in its place, writing and reading its
// own record.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "schema_agent/agent_loop.hpp"
#include "schema_agent/codec_roots.hpp"
#include "schema_agent/support/records.hpp"

namespace morvane::schema_agent {
namespace {

using namespace testing;

TEST(AgentCodecRoots, ListTheRootsInTheirFixedOrder) {
    // Table places of the roots in their order; each must be present.
    const std::vector<std::size_t> places = {
        root_index<AgentAction>(),
        root_index<AgentFinal>(),
    };
    EXPECT_EQ(places.front(), 0u);
    for (const std::size_t at : places) EXPECT_LT(at, CBOR_CODEC_ROOTS.size());
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end()));
}

TEST(AgentCodecRoots, EveryEntryWritesAndReadsItsRecord) {
    check_root(AgentAction{"shell", "{}", "c1"});
    check_root(AgentFinal{"ok", 3});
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
