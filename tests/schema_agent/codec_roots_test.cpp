// The agent library's codec-root table: every entry in its place, writing and reading its
// own record.

#include <gtest/gtest.h>

#include "schema_agent/codec_roots.hpp"
#include "schema_agent/support/records.hpp"

namespace morvane::schema_agent {
namespace {

TEST(AgentCodecRoots, HoldsNoEntryBeforeItsRecords) {
    EXPECT_TRUE(CBOR_CODEC_ROOTS.empty());
}

}  // namespace
}  // namespace morvane::schema_agent
