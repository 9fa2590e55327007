// Parameter overlays and resource limits: the one member each leaves out when absent,
// the members written as null, and which members take null on reading.

#include <gtest/gtest.h>

#include "schema_base/support/conformance.hpp"
#include "schema_data_pipeline/param_overlay.hpp"
#include "schema_data_pipeline/resource_limit_overrides.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// Checks how parameter overlays, their value maps and resource limits are written and read as
// CBOR, with attention to absent, null and empty members. Each test builds a table of results up
// front and then compares them in a loop that names the failing case. The overlay's expected bytes
// come from three macros, joined in the order head, optional value map, tail. They are macros so
// that adjacent string literals merge, with the map header passed in as `n`: a9 without a value
// map, aa with one.
#define PARAM_OVERLAY_HEAD(n)                                                                      \
    n " 66 736f75726365 00 6a 706172616d5f6e616d65 60 66 746172676574 00 6d 66696c7465725f636f6c756d6e 60" \
      " 62 6f70 00 6a 76616c75655f74797065 00 70 6170706c795f7768656e5f656d707479 f4"
// Both of these optional members are written as null when absent, unlike the value map that would
// stand before them.
#define PARAM_OVERLAY_TAIL " 6c 73747269705f707265666978 f6 72 726571756972655f756e7265736572766564 f6"
#define VALUE_MAP_KEY " 69 76616c75655f6d6170"

// Makes the value map present even when the list is empty, which is how a test gets an empty map
// as opposed to none.
ParamOverlay with_value_map(std::vector<ParamOverlayValueMap> value_map) {
    ParamOverlay o;
    o.value_map = std::move(value_map);
    return o;
}

// The values lean on the edges: a memory limit of 2^40 needs more than 32 bits, 4294967295 is the
// largest u32, and a timeout of 0 and a `require_unreserved` of false must not be mistaken for
// absent.
TEST(DataflowSettings, ConformToTheSharedRules) {
    const std::vector<ParamOverlayValueMap> value_map{{"a", "b"}, {"a", "c"}};
    check_conformance(ConformanceCase<ParamOverlay>{
        "struct ParamOverlay", ParamOverlay{-1, "p", 2, "c", 3, 4, true, value_map, "x_", false}, 10});
    check_conformance(ConformanceCase<ParamOverlayValueMap>{"struct ParamOverlayValueMap", {"in", "out"}, 2});
    check_conformance(ConformanceCase<ResourceLimitOverrides>{
        "struct ResourceLimitOverrides", ResourceLimitOverrides{std::uint64_t{1} << 40, 0, 4294967295u, 7}, 4});
}

TEST(DataflowSettings, LeaveOutOnlyTheirOneMember) {
    ResourceLimitOverrides memory;
    // 2^32 is the smallest value that no longer fits in four bytes, so it forces the eight-byte
    // form 1b.
    memory.max_memory_bytes = std::uint64_t{1} << 32;
    struct Case {
        const char* what;
        std::string written;
        std::string bytes;
    };
    // The header has to follow the left-out member: limits go from a3 to a4 once memory is set,
    // and its key then comes first. The value map is a list of pairs and not a map, so the input
    // "a" can appear twice and both outputs stay in order.
    const Case cases[] = {
        {"the default overlay: nine entries, no value map", written(ParamOverlay{}),
         PARAM_OVERLAY_HEAD("a9") PARAM_OVERLAY_TAIL},
        {"an empty value map is written", written(with_value_map({})),
         PARAM_OVERLAY_HEAD("aa") VALUE_MAP_KEY " 80" PARAM_OVERLAY_TAIL},
        {"a value map keeps repeated inputs in order", written(with_value_map({{"a", "1"}, {"a", "2"}})),
         PARAM_OVERLAY_HEAD("aa") VALUE_MAP_KEY " 82 a2 65 696e707574 61 61 66 6f7574707574 61 31"
                                  " a2 65 696e707574 61 61 66 6f7574707574 61 32" PARAM_OVERLAY_TAIL},
        {"the default value map", written(ParamOverlayValueMap{}), "a2 65 696e707574 60 66 6f7574707574 60"},
        {"no limits: three nulls, no memory key", written(ResourceLimitOverrides{}),
         "a3 6a 74696d656f75745f6d73 f6 6f 6d61785f636f6e63757272656e6379 f6 6b 71756575655f6465707468 f6"},
        {"a memory limit above 32 bits", written(memory),
         "a4 70 6d61785f6d656d6f72795f6279746573 1b 00 00 00 01 00 00 00 00 6a 74696d656f75745f6d73 f6"
         " 6f 6d61785f636f6e63757272656e6379 f6 6b 71756575655f6465707468 f6"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, golden(c.bytes)) << c.what;
}

// Integer keys are field positions counted from 0, and a top-level array fills the same positions
// in order.
TEST(DataflowSettings, ReadNullAsAbsentOnlyInOptionalMembers) {
    EXPECT_EQ(read<ParamOverlay>("a1 6c 73747269705f707265666978 f6"), ParamOverlay{});
    EXPECT_EQ(read<ParamOverlay>("a1 09 f4").require_unreserved, false);
    // An empty array gives a present, empty value map, not an absent one.
    EXPECT_EQ(read<ParamOverlay>("a1 07 80").value_map, std::vector<ParamOverlayValueMap>{});
    EXPECT_EQ(read<ParamOverlay>("82 07 61 70"), (ParamOverlay{7, "p", 0, "", 0, 0, false, {}, {}, {}}));
    EXPECT_EQ(read<ParamOverlayValueMap>("a1 01 61 6f"), (ParamOverlayValueMap{"", "o"}));
    EXPECT_EQ(read<ResourceLimitOverrides>("a1 70 6d61785f6d656d6f72795f6279746573 f6"), ResourceLimitOverrides{});
    // Null skips the memory limit by position, then 19 13 88 is 0x1388, or 5000, for the timeout.
    EXPECT_EQ(read<ResourceLimitOverrides>("82 f6 19 13 88"), (ResourceLimitOverrides{{}, 5000, {}, {}}));
    // Zero is kept as a real timeout and is not folded into "no limit set".
    EXPECT_EQ(read<ResourceLimitOverrides>("a1 01 00").timeout_ms, 0u);

    struct Case {
        const char* what;
        std::string error;
        const char* expected;
    };
    // Optional members accept null (f6) but not undefined (f7), although the message calls both
    // null. Plain members accept neither. A null still counts as having seen the field, so a value
    // after it is a duplicate. Range errors give the number as read: 4294967296 is one above the
    // largest u32, and 20 is -1.
    const Case cases[] = {
        {"param_name as null", read_error<ParamOverlay>("a1 01 f6"), "invalid type: null, expected a string"},
        {"apply_when_empty as null", read_error<ParamOverlay>("a1 06 f6"), "invalid type: null, expected a boolean"},
        {"apply_when_empty as 1", read_error<ParamOverlay>("a1 06 01"), "invalid type: integer `1`, expected a boolean"},
        {"source as null", read_error<ParamOverlay>("a1 00 f6"), "invalid type: null, expected i32"},
        {"value_map as undefined", read_error<ParamOverlay>("a1 07 f7"), "invalid type: null, expected a sequence"},
        {"strip_prefix as undefined", read_error<ParamOverlay>("a1 08 f7"), "invalid type: null, expected a string"},
        {"require_unreserved as undefined", read_error<ParamOverlay>("a1 09 f7"),
         "invalid type: null, expected a boolean"},
        {"strip_prefix null, then text", read_error<ParamOverlay>("a2 08 f6 08 61 78"), "duplicate field `strip_prefix`"},
        {"a value map output as null", read_error<ParamOverlayValueMap>("a1 01 f6"),
         "invalid type: null, expected a string"},
        {"max_concurrency above 32 bits", read_error<ResourceLimitOverrides>("a1 02 1b 00 00 00 01 00 00 00 00"),
         "invalid value: integer `4294967296`, expected u32"},
        {"a negative queue depth", read_error<ResourceLimitOverrides>("a1 03 20"),
         "invalid value: integer `-1`, expected u32"},
        {"a negative memory limit", read_error<ResourceLimitOverrides>("a1 00 20"),
         "invalid value: integer `-1`, expected u64"},
        {"timeout as text", read_error<ResourceLimitOverrides>("a1 01 61 31"),
         "invalid type: string \"1\", expected u64"},
        {"timeout null, then a value", read_error<ResourceLimitOverrides>("a2 01 f6 01 00"),
         "duplicate field `timeout_ms`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;

    // A null value map reads absent and is then left out when written.
    const ParamOverlay absent = read<ParamOverlay>("a1 69 76616c75655f6d6170 f6");
    EXPECT_FALSE(absent.value_map);
    EXPECT_EQ(written(absent), written(ParamOverlay{}));
    const ResourceLimitOverrides no_memory = read<ResourceLimitOverrides>("a1 00 f6");
    // An explicit null for memory is not preserved: writing drops the key, while the other three
    // limits are still written as null.
    EXPECT_EQ(written(no_memory), written(ResourceLimitOverrides{}));
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
