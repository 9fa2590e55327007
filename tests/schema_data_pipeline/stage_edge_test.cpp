// Stage edges, unary flows, fan-ins and compile-runtime dataset references: every member
// written (absent optionals as null), lists that refuse null, optionals that take it.

#include <gtest/gtest.h>

#include "schema_base/support/conformance.hpp"
#include "schema_data_pipeline/compile_runtime_reference.hpp"
#include "schema_data_pipeline/stage_edge.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using primary_key::DatasetReference;
using primary_key::PrimaryKeyId;
using primary_key::TransactionKeyId;
using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// Must be defined before FULL_EDGE, which copies it: objects at namespace scope in one file are
// initialised in order of definition. Two of its optionals are absent.
const DatasetReference DATASET{810, std::nullopt, "u", std::nullopt, 1};
// The key list pairs an empty key with one holding a present but default transaction key, so
// presence alone tells them apart. The middle code is negative because the codes are signed.
const StageEdge FULL_EDGE{{PrimaryKeyId{}, PrimaryKeyId{TransactionKeyId{}, std::nullopt}}, DATASET, DATASET, 1, -2, 3};

// A whole item, head included. The empty key list is 80 while the two absent dataset references
// are f6: a list has no absent state, which is why reading null for it fails below.
#define STAGE_EDGE_DEFAULT                                                                              \
    "a6 68 696e7075745f6964 80 6d 646174617365745f696e707574 f6 75 72756e74696d655f646174617365745f696e707574 f6" \
    " 6c 6368616e6e656c5f74797065 00 6b 63617264696e616c697479 00 67 6d6f6e69746f72 00"

// The flow and the fan-in hold a full edge beside a default one, so both extremes of the nested
// type pass through the shared checks. The last number is again the count of members.
TEST(StageEdges, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<StageEdge>{"struct StageEdge", FULL_EDGE, 6});
    check_conformance(ConformanceCase<UnaryFlow>{"struct UnaryFlow", UnaryFlow{FULL_EDGE, StageEdge{}}, 2});
    check_conformance(ConformanceCase<FanIn>{"struct FanIn", FanIn{{FULL_EDGE, StageEdge{}}, FULL_EDGE}, 2});
    check_conformance(ConformanceCase<CompileRuntimeDatasetReference>{
        "struct CompileRuntimeDatasetReference", CompileRuntimeDatasetReference{PrimaryKeyId{}, DATASET}, 2});
}

TEST(StageEdges, WriteEveryMemberWithAbsentOptionalsAsNull) {
    struct Case {
        const char* what;
        std::string written;
        std::string bytes;
    };
    // `written` gives hex text, two characters to a byte, so the monitor case cuts off the last
    // two characters to get the last byte. Taking the cut position from the default edge works
    // because 0 and -1 are both one byte long (00 and 20), and `monitor` is the last member.
    const Case cases[] = {
        {"the default edge (85 bytes)", written(StageEdge{}), STAGE_EDGE_DEFAULT},
        {"the default unary flow (28 bytes)", written(UnaryFlow{}),
         "a2 6b 73746167655f696e707574 f6 6c 73746167655f6f7574707574 f6"},
        {"the default fan-in holds an empty list", written(FanIn{}),
         "a2 6b 73746167655f696e707574 80 6c 73746167655f6f7574707574 f6"},
        {"a negative monitor code", written(StageEdge{{}, {}, {}, 0, 0, -1}).substr(written(StageEdge{}).size() - 2),
         "20"},
        {"both references absent (45 bytes)", written(CompileRuntimeDatasetReference{}),
         "a2 77 636f6d70696c655f74696d655f7374726963745f726566 f6 71 72756e74696d655f7265666572656e6365 f6"},
        {"only the runtime reference", written(CompileRuntimeDatasetReference{std::nullopt, DatasetReference{}}),
         "a2 77 636f6d70696c655f74696d655f7374726963745f726566 f6 71 72756e74696d655f7265666572656e6365"
         " a2 69 646174615f74797065 00 65 636c617373 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, golden(c.bytes)) << c.what;
    // These sizes count encoded bytes, not hex characters, and keep the lengths quoted in the case
    // names true. For the unary flow: 1 for the head, 12 + 1 for the input and 13 + 1 for the
    // output make 28.
    EXPECT_EQ(schema_base::to_cbor(StageEdge{})->size(), 85u);
    EXPECT_EQ(schema_base::to_cbor(UnaryFlow{})->size(), 28u);
    EXPECT_EQ(schema_base::to_cbor(CompileRuntimeDatasetReference{})->size(), 45u);
}

TEST(StageEdges, NullIsAbsentForOptionalsAndRefusedForListsAndCodes) {
    EXPECT_EQ(read<UnaryFlow>("a1 6b 73746167655f696e707574 f6"), UnaryFlow{});
    // An empty map is a present edge with default members, unlike the null before it. The extra
    // parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(read<UnaryFlow>("82 f6 a0"), (UnaryFlow{std::nullopt, StageEdge{}}));
    EXPECT_EQ(read<StageEdge>("84 80 f6 f6 03"), (StageEdge{{}, {}, {}, 3, 0, 0}));
    // All six members by position in a list of open length, closed by ff.
    EXPECT_EQ(read<StageEdge>("9f 80 f6 f6 00 00 00 ff"), StageEdge{});
    EXPECT_EQ(read<CompileRuntimeDatasetReference>("81 f6"), CompileRuntimeDatasetReference{});
    // The keys "x" and 7 are unknown, and their values are skipped whole, including the
    // two-element list.
    EXPECT_EQ(read<CompileRuntimeDatasetReference>("a3 01 f6 61 78 05 07 82 01 02"), CompileRuntimeDatasetReference{});

    struct Case {
        const char* what;
        std::string error;
        const char* expected;
    };
    // In the bad key case the runtime reference comes first and reads well, yet the fault in the
    // later strict reference fails the whole value. Undefined and tagged nulls are reported as
    // "null" although a plain null would be accepted there, so the message alone does not show
    // which form was read. The repeated reference fails although both values are null, because
    // duplicates are judged by key and not by value.
    const Case cases[] = {
        {"a fan-in's input list as null", read_error<FanIn>("a1 6b 73746167655f696e707574 f6"),
         "invalid type: null, expected a sequence"},
        {"null inside a fan-in's input list", read_error<FanIn>("a1 00 81 f6"),
         "invalid type: null, expected struct StageEdge"},
        {"an edge's key list as null", read_error<StageEdge>("a1 00 f6"), "invalid type: null, expected a sequence"},
        {"a code as null", read_error<StageEdge>("a1 05 f6"), "invalid type: null, expected i32"},
        {"a code above i32", read_error<StageEdge>("a1 04 1a 80 00 00 00"),
         "invalid value: integer `2147483648`, expected i32"},
        {"a tagged null is not an absent edge", read_error<UnaryFlow>("a1 00 c1 f6"),
         "invalid type: null, expected struct StageEdge"},
        {"undefined is not an absent key", read_error<CompileRuntimeDatasetReference>("a1 00 f7"),
         "invalid type: null, expected struct PrimaryKeyId"},
        {"a bad key fails the whole reference",
         read_error<CompileRuntimeDatasetReference>("a2 01 a0 00 a1 00 f5"),
         "invalid type: boolean `true`, expected struct TransactionKeyId"},
        {"undefined where the reference itself belongs", read_error<CompileRuntimeDatasetReference>("f7"),
         "invalid type: null, expected struct CompileRuntimeDatasetReference"},
        {"a repeated null reference", read_error<CompileRuntimeDatasetReference>("a2 01 f6 01 f6"),
         "duplicate field `runtime_reference`"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
