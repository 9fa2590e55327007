// The agent runtime policy: four settings always written (null when absent), three lists
// left out when absent, written when present even if empty.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_agent/runtime_policy.hpp"
#include "schema_agent/support/records.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// The entries without a map head, because the head depends on how many lists follow: a4 with none,
// a5 with one, a7 with all three. They take 16 + 8 + 7 + 15 = 46 bytes.
constexpr const char* FOUR_NULL_SETTINGS =
    " 6e 636c75737465725f616363657373 f6 66 656772657373 f6 65 666f726765 f6 6d 636f6465785f73616e64626f78 f6";

TEST(AgentRuntimePolicy, ConformsToTheSharedRules) {
    // All three lists are present, the last one empty, so the map has its full 7 entries.
    check_conformance(ConformanceCase<AgentRuntimePolicy>{
        "struct AgentRuntimePolicy",
        {"none", "open", "gh", "strict", std::vector<std::string>{"d1"}, std::vector<std::string>{"v1", "v2"},
         std::vector<std::string>{}},
        7});
}

TEST(AgentRuntimePolicy, WritesPresentListsOnly) {
    // Assigning this empty vector to an optional list makes the list present with no items. A bare
    // `{}` in the same place would leave it absent.
    const std::vector<std::string> none;
    AgentRuntimePolicy vault_only;
    vault_only.vault_items = none;
    struct Case {
        const char* what;
        std::string written;
        std::string bytes;
        std::size_t size;
    };
    // The sizes build on 46 + 1 = 47 bytes for the default. The empty lists add 10, 13 and 14
    // bytes, giving 84 for all three and 60 for the vault items alone.
    const Case cases[] = {
        {"default", written(AgentRuntimePolicy{}), golden(std::string("a4") + FOUR_NULL_SETTINGS), 47},
        {"three empty lists", written(AgentRuntimePolicy{{}, {}, {}, {}, none, none, none}),
         golden(std::string("a7") + FOUR_NULL_SETTINGS + " 68 6461746173657473 80 6b 7661756c745f6974656d73 80"
                                                         " 6c 64656e6965645f746f6f6c73 80"),
         84},
        {"vault items only", written(vault_only),
         golden(std::string("a5") + FOUR_NULL_SETTINGS + " 6b 7661756c745f6974656d73 80"), 60},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, c.bytes) << c.what;
        EXPECT_EQ(hex(c.bytes).size(), c.size) << c.what;
    }
}

TEST(AgentRuntimePolicy, ReadsAbsentListsAsLeftOut) {
    // Only one list is given, yet writing the record back adds the four settings as nulls and no
    // other list.
    const auto denied = read<AgentRuntimePolicy>("a1" + key("denied_tools") + "81 61 78");
    EXPECT_EQ(written(denied), golden(std::string("a5") + FOUR_NULL_SETTINGS + " 6c 64656e6965645f746f6f6c73 81 61 78"));
    // A null list reads as absent, so the key disappears when the record is written again.
    EXPECT_EQ(written(read<AgentRuntimePolicy>("a1" + key("datasets") + "f6")), written(AgentRuntimePolicy{}));
    // A short array fills the fields in order from the first and leaves the remaining ones absent.
    const auto two = read<AgentRuntimePolicy>("82 61 61 61 62");
    EXPECT_EQ(two, (AgentRuntimePolicy{"a", "b", {}, {}, {}, {}, {}}));
    // A repeated key is refused even when both values are null. A present list must be a sequence
    // of texts: neither an integer inside it nor a lone text in its place is converted.
    check_errors({
        {"egress twice, both null", read_error<AgentRuntimePolicy>("a2" + key("egress") + "f6" + key("egress") + "f6"),
         "duplicate field `egress`"},
        {"integer tool", read_error<AgentRuntimePolicy>("a1" + key("denied_tools") + "81 01"),
         "invalid type: integer `1`, expected a string"},
        {"datasets as a text", read_error<AgentRuntimePolicy>("a1" + key("datasets") + "61 78"),
         "invalid type: string \"x\", expected a sequence"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
