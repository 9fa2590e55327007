// Tool policies and the commands that set them: the policy union read in every form it
// takes (and refused in every form it does not), the field-less policies, the allow-list
// widths, and the three commands.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "schema_agent/support/records.hpp"
#include "schema_agent/tool_policy.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using policy_config::Kind;
using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// The tools are an empty array, the cap is 0 and the absent deadline is null. The lengths add up
// to 1 + 15 + 21 + 22 = 59 bytes.
constexpr const char* DEFAULT_ALLOW_LIST =
    "a3 6d 616c6c6f7765645f746f6f6c73 80 73 6461696c795f6361705f7573645f63656e7473 00"
    " 74 6f766572726964655f646561646c696e655f6d73 f6";
// An empty text, a zero and an empty text under their three keys: 1 + 11 + 5 + 7 = 24 bytes. A
// later test appends a byte to it.
constexpr const char* DEFAULT_CAP_SET = "a3 69 74656e616e745f6964 60 63 636170 00 65 6163746f72 60";

// Lets a policy record be passed directly, since it converts to the union on the call.
PolicyConfig config_of(Kind kind) { return PolicyConfig{std::move(kind)}; }

TEST(ToolPolicies, ConformToTheSharedRules) {
    // The last number matches the count of fields, which is 0 for the two policies without any.
    check_conformance(ConformanceCase<AllowAll>{"struct AllowAll", AllowAll{}, 0});
    check_conformance(ConformanceCase<DenyAll>{"struct DenyAll", DenyAll{}, 0});
    // The deadline is a present 0, not an absent one, so it must come back as 0 and not as null.
    const AllowList list{{"read", "write"}, 500, 0};
    check_conformance(ConformanceCase<AllowList>{"struct AllowList", list, 3});
    check_conformance(ConformanceCase<PolicyConfig>{"struct PolicyConfig", config_of(list), 1});
    check_conformance(ConformanceCase<ToolPolicySet>{"struct ToolPolicySet", {"t1", config_of(DenyAll{}), "ops"}, 3});
    check_conformance(ConformanceCase<ToolPolicyRetentionSet>{"struct ToolPolicyRetentionSet", {"t1", 30, "ops"}, 3});
    check_conformance(
        ConformanceCase<ToolPolicyAllowlistCapSet>{"struct ToolPolicyAllowlistCapSet", {"t1", 500, "ops"}, 3});
}

TEST(ToolPolicies, WriteTheirMaps) {
    // These two helpers leave the other fields at their defaults, so only the encoding of the one
    // number changes between cases.
    auto cap = [](std::uint32_t value) { return written(ToolPolicyAllowlistCapSet{"", value, ""}); };
    auto daily = [](std::uint64_t value) { return written(AllowList{{}, value, std::nullopt}); };
    const Kind read_write{AllowList{{"read", "write"}, 0, std::nullopt}};
    // An absent kind or config is written as null under its key and never left out, which keeps
    // the number of map entries fixed.
    check_defaults({
        default_case<PolicyConfig>("no kind", "a1 64 6b 69 6e 64 f6", 7),
        default_case<AllowList>("allow list", DEFAULT_ALLOW_LIST, 59),
        default_case<ToolPolicySet>("set", "a3 69 74656e616e745f6964 60 66 636f6e666967 f6 65 6163746f72 60", 27),
        default_case<ToolPolicyRetentionSet>("retention", "a3 69 74656e616e745f6964 60 64 64617973 00 65 6163746f72 60",
                                             25),
        default_case<ToolPolicyAllowlistCapSet>("cap", DEFAULT_CAP_SET, 24),
    });
    struct Case {
        const char* what;
        std::string written;
        std::string bytes;
        std::size_t size;
    };
    // A policy without fields is still written as a one-entry map from its name to an empty map
    // (a0). For `AllowAll` that makes 1 + 5 + 1 + 9 + 1 = 17 bytes, and `DenyAll` is one letter
    // shorter.
    const Case cases[] = {
        {"allow all", written(config_of(AllowAll{})), golden("a1 64 6b 69 6e 64 a1 68 41 6c 6c 6f 77 41 6c 6c a0"), 17},
        {"deny all", written(config_of(DenyAll{})), golden("a1 64 6b 69 6e 64 a1 67 44 65 6e 79 41 6c 6c a0"), 16},
        {"30 days for t1 by ops", written(ToolPolicyRetentionSet{"t1", 30, "ops"}),
         golden("a3 69 74656e616e745f6964 62 7431 64 64617973 18 1e 65 6163746f72 63 6f7073"), 31},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, c.bytes) << c.what;
        EXPECT_EQ(hex(c.bytes).size(), c.size) << c.what;
    }
    // The numbers step through the CBOR widths: 24 takes one extra byte (18), 500 two (19 01 f4),
    // 65536 four (1a) and 4294967296 eight (1b). The daily cap is 64 bits wide, while the tenant's
    // cap ends at 4294967295. In the last case the config is present but empty, so it is a map
    // with a null kind and not a plain null.
    check_entries({
        {"two tools", written(config_of(read_write)), entry("allowed_tools", "82 64 72656164 65 7772697465")},
        {"cap 24 cents", daily(24), entry("daily_cap_usd_cents", "18 18")},
        {"cap 65536 cents", daily(65536), entry("daily_cap_usd_cents", "1a 00 01 00 00")},
        {"cap 2^32 cents", daily(4294967296), entry("daily_cap_usd_cents", "1b 00 00 00 01 00 00 00 00")},
        {"deadline 0", written(AllowList{{}, 0, 0}), entry("override_deadline_ms", "00")},
        {"cap 500", cap(500), entry("cap", "19 01 f4")},
        {"the largest cap", cap(4294967295u), entry("cap", "1a ff ff ff ff")},
        {"a config without a kind", written(ToolPolicySet{"", PolicyConfig{}, ""}), entry("config", "a1 64 6b696e64 f6")},
    });
}

TEST(ToolPolicies, ReadTheKindInItsFormsOnly) {
    // One-entry map head and the key `kind`, 6 bytes, so the union itself starts at offset 6.
    const std::string under_kind = "a1 64 6b696e64 ";
    const std::string deny_all = " 67 44656e79416c6c ";
    const std::string allow_all = " 68 416c6c6f77416c6c ";
    // Index 1 is `DenyAll`, between `AllowAll` at 0 and `AllowList` at 2. The union may be a
    // one-entry map or a two-element array, the empty payload a map (a0) or an array (80), and a
    // tag may stand before the index inside the map.
    for (const std::string& item : {"a1" + deny_all + "a0", std::string("a1 01 a0"), "82" + deny_all + "a0",
                                   std::string("82 01 80"), std::string("a1 c0 01 a0")}) {
        EXPECT_EQ(read<PolicyConfig>(under_kind + item), config_of(DenyAll{})) << item;
    }
    EXPECT_EQ(read<PolicyConfig>(under_kind + "f6"), PolicyConfig{});
    // The payload repeats the unknown key `a`. A policy without fields skips every entry, so the
    // repetition is not an error.
    EXPECT_EQ(read<PolicyConfig>(under_kind + "a1" + allow_all + "a2 61 61 01 61 61 02"), config_of(AllowAll{}));
    // Here the outer record is an array of one field, and the union inside it is given by index.
    EXPECT_EQ(read<PolicyConfig>("81 a1 01 a0"), config_of(DenyAll{}));

    // Only a map with the head a1 is taken as the union. An empty, an indefinite or a more widely
    // encoded map ends in this error.
    const char* map_for_identifier = "invalid type: map, expected variant identifier";
    // Offsets again add up from the parts: 6 bytes of record, 1 of head and 9 of name put the
    // missing payload at 16. A third element comes one byte later, after the payload a0, and an
    // item in the payload array comes after its head 81, so both are at 17.
    check_errors({
        {"bare name", read_error<PolicyConfig>(under_kind + deny_all), "invalid type: unit variant, expected newtype variant"},
        {"bare index", read_error<PolicyConfig>(under_kind + "02"), "invalid type: unit variant, expected newtype variant"},
        {"name in lower case", read_error<PolicyConfig>(under_kind + "a1 67 64656e79616c6c a0"),
         "unknown variant `denyall`, expected one of `AllowAll`, `DenyAll`, `AllowList`"},
        {"index 3", read_error<PolicyConfig>(under_kind + "a1 03 a0"),
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"empty map", read_error<PolicyConfig>(under_kind + "a0"), map_for_identifier},
        {"indefinite map", read_error<PolicyConfig>(under_kind + "bf ff"), map_for_identifier},
        {"one-entry map in a wider head", read_error<PolicyConfig>(under_kind + "b8 01 01 a0"), map_for_identifier},
        {"tag before the map", read_error<PolicyConfig>(under_kind + "c0 a1 01 a0"), map_for_identifier},
        {"undefined", read_error<PolicyConfig>(under_kind + "f7"), "invalid type: null, expected variant identifier"},
        {"name without payload", read_error<PolicyConfig>(under_kind + "81" + allow_all), "array too short at offset 16"},
        {"indefinite, name without payload", read_error<PolicyConfig>(under_kind + "9f" + allow_all + "ff"),
         "array too short at offset 16"},
        {"a third element", read_error<PolicyConfig>(under_kind + "83" + allow_all + "a0 00"), "trailing data at offset 17"},
        {"payload array not empty", read_error<PolicyConfig>(under_kind + "a1" + allow_all + "81 00"),
         "trailing data at offset 17"},
        {"null payload", read_error<PolicyConfig>(under_kind + "a1" + allow_all + "f6"),
         "invalid type: null, expected struct AllowAll"},
        {"two nulls for a config", read_error<PolicyConfig>("82 f6 f6"), "trailing data at offset 2"},
    });
}

TEST(ToolPolicies, ReadTheCommandsAndRefuseWhatTheyDoNotTake) {
    const ToolPolicyRetentionSet thirty{"t1", 30, "ops"};
    EXPECT_EQ(read<ToolPolicyRetentionSet>("83 62 7431 18 1e 63 6f7073"), thirty);
    // Fields missing from the end of an array take their defaults, so a lone tenant gives 0 days
    // and an empty actor.
    EXPECT_EQ(read<ToolPolicyRetentionSet>("81 62 7431"), (ToolPolicyRetentionSet{"t1", 0, ""}));
    // Field index 1 is `days`. On the next line index 3 lies past the three fields, so its entry
    // is skipped.
    EXPECT_EQ(read<ToolPolicyRetentionSet>("a1 01 18 1e").days, 30u);
    EXPECT_EQ(read<ToolPolicyRetentionSet>("a1 03 00"), ToolPolicyRetentionSet{});
    EXPECT_EQ(read<ToolPolicyRetentionSet>("a1 44 64617973 18 1e").days, 30u);
    // The integer 30 is accepted in eight bytes although one would do. The reader asks for no
    // shortest form here, unlike the map head of the union.
    EXPECT_EQ(read<ToolPolicyRetentionSet>("a1" + key("days") + "1b 00 00 00 00 00 00 00 1e").days, 30u);
    EXPECT_NE(read<ToolPolicySet>("a1" + key("config") + "a1 64 6b696e64 f6"), read<ToolPolicySet>("a1" + key("config") + "f6"))
        << "a present config without a kind is another command than an absent one";

    // The extra byte makes 25 bytes, and 25 is the offset reported: the full length of the input,
    // not the position of the extra byte, which is 24.
    auto longer = hex(DEFAULT_CAP_SET);
    longer.push_back(0);
    const auto trailing = schema_base::from_cbor<ToolPolicyAllowlistCapSet>(longer);
    // The error may only be taken from a failed read, so the test stops here if the longer input
    // was accepted.
    ASSERT_FALSE(trailing);
    // Null is refused for the plain integers `days` and `daily_cap_usd_cents`, while for `config`
    // only undefined is. A null deadline already counts as given, so a later 5 is a duplicate and
    // does not replace it. In the four-element array the head and three fields fill offsets 0 to
    // 3, which puts the surplus element at 4.
    check_errors({
        {"default cap command and one byte", trailing.error().display(), "trailing data at offset 25"},
        {"days above u32", read_error<ToolPolicyRetentionSet>("a1" + key("days") + "1b 00 00 00 01 00 00 00 00"),
         "invalid value: integer `4294967296`, expected u32"},
        {"negative days", read_error<ToolPolicyRetentionSet>("a1" + key("days") + "20"),
         "invalid value: integer `-1`, expected u32"},
        {"null days", read_error<ToolPolicyRetentionSet>("a1" + key("days") + "f6"), "invalid type: null, expected u32"},
        {"undefined config", read_error<ToolPolicySet>("a1" + key("config") + "f7"),
         "invalid type: null, expected struct PolicyConfig"},
        {"config twice, both null", read_error<ToolPolicySet>("a2" + key("config") + "f6" + key("config") + "f6"),
         "duplicate field `config`"},
        {"deadline null, then 5",
         read_error<AllowList>("a2" + key("override_deadline_ms") + "f6" + key("override_deadline_ms") + "05"),
         "duplicate field `override_deadline_ms`"},
        {"a fourth allow-list element", read_error<AllowList>("84 80 00 f6 01"), "trailing data at offset 4"},
        {"negative daily cap", read_error<AllowList>("a1" + key("daily_cap_usd_cents") + "20"),
         "invalid value: integer `-1`, expected u64"},
        {"null daily cap", read_error<AllowList>("a1" + key("daily_cap_usd_cents") + "f6"), "invalid type: null, expected u64"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
