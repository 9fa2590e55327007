// Transform stages and their guards: every member written (absent optionals as null),
// code lists kept as given, integers held to their widths.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/support/written.hpp"
#include "schema_data_pipeline/transform_stage.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// The default stage, one key and value a line.
#define TRANSFORM_STAGE_DEFAULT                                                                 \
    "a8"                                                                                        \
    " 72 7472616e73666f726d5f66756e6374696f6e f6"                                               \
    " 72 6275696c745f696e5f7472616e73666f726d 80"                                               \
    " 6e 7461726765745f636f6c756d6e73 80"                                                       \
    " 6b 73746167655f696e707574 f6"                                                             \
    " 6c 73746167655f6f7574707574 80"                                                           \
    " 78 26 636f6e646974696f6e616c5f6f75747075745f776f726b666c6f775f7265666572656e636573 80"     \
    " 73 6f70657261746f725f696e766f636174696f6e f6"                                             \
    " 65 6775617264 f6"

// The default guard up to its threshold's value.
#define PREDICATE_BEFORE_THRESHOLD \
    "a4 64 6b696e64 00 66 636f6c756d6e 60 65 76616c7565 60 69 7468726573686f6c64 "

// The three numbers differ, so a codec that swaps two of them on one side only cannot return an
// equal edge.
const StageEdge TRANSFORM_EDGE{{}, primary_key::DatasetReference{}, std::nullopt, 1, 2, -3};

// Fills all eight members with awkward but legal values: a negative code, repeated codes and
// column names, an empty name, and the lowest 64-bit threshold. A codec that sorted or removed
// duplicates from the lists would fail the round trip.
TransformStage full_transform_stage() {
    OperatorInvocation invocation;
    invocation.name = "rows";
    // Calling emplace without arguments makes these three members present with default contents,
    // so they must come back as present and not as null.
    invocation.json_rows_transform.emplace();
    invocation.handler_ws.emplace();
    invocation.record_query.emplace();
    return TransformStage{Function{},
                          {-1, 7, 7},
                          {"a", "", "a"},
                          TRANSFORM_EDGE,
                          {TRANSFORM_EDGE, StageEdge{}},
                          {StageEdge{}},
                          invocation,
                          StagePredicate{-2, "c", "v", std::numeric_limits<std::int64_t>::min()}};
}

TEST(TransformStages, ConformToTheSharedRules) {
    // The name is the one read errors use after "expected", and 8 is the member count, the same as
    // the map head a8 in the default stage. Adding a member changes both, along with the
    // positional cases below.
    check_conformance(ConformanceCase<TransformStage>{"struct TransformStage", full_transform_stage(), 8});
    check_conformance(ConformanceCase<StagePredicate>{"struct StagePredicate", StagePredicate{3, "c", "v", -9}, 4});
}

TEST(TransformStages, WriteEveryMemberWithAbsentOptionalsAsNull) {
    struct Case {
        const char* what;
        TransformStage value;
        std::string bytes;
    };
    // The code list shows three integer heads: -1 is the single byte 20, 0 is 00, and 2147483647
    // needs 1a and four more bytes.
    const Case cases[] = {
        {"the default stage (153 bytes)", TransformStage{}, TRANSFORM_STAGE_DEFAULT},
        {"codes in order, negative first",
         TransformStage{std::nullopt, {-1, 0, 2147483647}, {}, std::nullopt, {}, {}, std::nullopt, std::nullopt},
         "a8 72 7472616e73666f726d5f66756e6374696f6e f6"
         " 72 6275696c745f696e5f7472616e73666f726d 83 20 00 1a 7f ff ff ff"
         " 6e 7461726765745f636f6c756d6e73 80 6b 73746167655f696e707574 f6 6c 73746167655f6f7574707574 80"
         " 78 26 636f6e646974696f6e616c5f6f75747075745f776f726b666c6f775f7265666572656e636573 80"
         " 73 6f70657261746f725f696e766f636174696f6e f6 65 6775617264 f6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.value), golden(c.bytes)) << c.what;
        // Reads the same golden back, so the table pins both directions and an error shared by
        // writer and reader cannot hide.
        EXPECT_EQ(read<TransformStage>(c.bytes.c_str()), c.value) << c.what;
    }
    // One byte for the map head plus 152 for the eight keys and their one-byte values. The
    // 38-character key is the only one that needs a two-byte head, 78 26.
    EXPECT_EQ(schema_base::to_cbor(TransformStage{})->size(), 153u);
}

TEST(TransformStages, ReadKeysPositionsAndNulls) {
    // These four stages each differ from the default in one member. An empty Function or
    // StagePredicate still counts as present, so a map a0 must not be read like a null.
    TransformStage with_function;
    with_function.transform_function = Function{};
    TransformStage with_guard;
    with_guard.guard = StagePredicate{};
    TransformStage with_code;
    with_code.built_in_transform = {5};
    TransformStage with_columns;
    with_columns.target_columns = {"ok"};

    // A record may be a map, keyed by name or by position, or an array in member order whose
    // missing tail keeps its defaults. Unknown keys are skipped with their whole values, and names
    // are case-sensitive, so "Guard" is unknown; a negative key is an error. Name and position
    // count as one field for duplicates, even if the first value was null. Only a plain f6 makes
    // an optional absent: undefined f7 or a tagged null is refused. In the nine-item array the
    // ninth item starts at offset 9, after the head and eight one-byte items.
    check_reads<TransformStage>({
        {"a0", TransformStage{}},
        {"bf ff", TransformStage{}},
        {"80", TransformStage{}},
        {"a1 65 6775617264 f6", TransformStage{}},
        {"a1 00 a0", with_function},
        {"a1 07 a0", with_guard},
        {"a4 08 a1 00 f5 65 4775617264 f5 63 6d6170 82 f6 9f ff 02 80", TransformStage{}},
        {"82 f6 81 05", with_code},
        {"a1 02 81 42 6f6b", with_columns},
        {"a1 20 f6", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"a2 65 6775617264 f6 65 6775617264 a0", std::nullopt, "duplicate field `guard`"},
        {"a2 07 a0 65 6775617264 f6", std::nullopt, "duplicate field `guard`"},
        {"a1 07 f7", std::nullopt, "invalid type: null, expected struct StagePredicate"},
        {"a1 06 c1 f6", std::nullopt, "invalid type: null, expected struct OperatorInvocation"},
        {"a1 02 f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1 02 81 41 ff", std::nullopt, "invalid value: byte array, expected a string"},
        {"a1 01 81 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 01 81 f9 3c 00", std::nullopt, "invalid type: floating point `1.0`, expected i32"},
        {"a1 01 81 f6", std::nullopt, "invalid type: null, expected i32"},
        {"89 f6 80 80 f6 80 80 f6 f6 00", std::nullopt, "trailing data at offset 9"},
        {"f6", std::nullopt, "invalid type: null, expected struct TransformStage"},
    });
}

TEST(TransformStages, AFullStageRoundTrips) {
    const auto bytes = schema_base::to_cbor(full_transform_stage());
    // A fatal check, because the lines below dereference the result and must not run on an error.
    ASSERT_TRUE(bytes) << bytes.error().display();
    const auto back = schema_base::from_cbor<TransformStage>(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    // Compares with a freshly built stage, not with the object that was encoded.
    EXPECT_EQ(*back, full_transform_stage());
}

TEST(StagePredicates, WriteIntegersInTheirShortestForm) {
    constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
    constexpr auto MIN = std::numeric_limits<std::int64_t>::min();
    struct Case {
        StagePredicate value;
        std::string bytes;
    };
    // Each pair of cases sits on either side of a head-size boundary. A negative n is stored as -1
    // - n, so -4294967296 has the argument 4294967295 and still fits four bytes, while -4294967297
    // needs eight. For the same reason the lowest 64-bit value is written as 3b 7f ff and so on.
    // The last case spells out its bytes because the shared prefix fixes kind at 0.
    const Case cases[] = {
        {StagePredicate{}, PREDICATE_BEFORE_THRESHOLD "00"},  // 33 bytes
        {StagePredicate{0, "", "", 4294967295}, PREDICATE_BEFORE_THRESHOLD "1a ff ff ff ff"},
        {StagePredicate{0, "", "", 4294967296}, PREDICATE_BEFORE_THRESHOLD "1b 00 00 00 01 00 00 00 00"},
        {StagePredicate{0, "", "", -4294967296}, PREDICATE_BEFORE_THRESHOLD "3a ff ff ff ff"},
        {StagePredicate{0, "", "", -4294967297}, PREDICATE_BEFORE_THRESHOLD "3b 00 00 00 01 00 00 00 00"},
        {StagePredicate{0, "", "", MAX}, PREDICATE_BEFORE_THRESHOLD "1b 7f ff ff ff ff ff ff ff"},
        {StagePredicate{0, "", "", MIN}, PREDICATE_BEFORE_THRESHOLD "3b 7f ff ff ff ff ff ff ff"},
        {StagePredicate{-1, "", "", 0},
         "a4 64 6b696e64 20 66 636f6c756d6e 60 65 76616c7565 60 69 7468726573686f6c64 00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.value), golden(c.bytes)) << c.bytes;
        EXPECT_EQ(read<StagePredicate>(c.bytes.c_str()), c.value) << c.bytes;
    }
    // The map head takes 1 byte, and the four entries take 6, 8, 7 and 11 with their one-byte
    // values.
    EXPECT_EQ(schema_base::to_cbor(StagePredicate{})->size(), 33u);
}

TEST(StagePredicates, ReadIntegersOnlyWithinTheirWidths) {
    // The 64-bit limits are tested one step outside: 2^63 is an invalid value, but -2^63 - 1 is
    // reported as an invalid type because it is named as an i128. Kind is held to 32 bits, so
    // 2147483648 fails there although a threshold could hold it. Nothing is converted: the text
    // "10" is not a number, and null is not an empty string. Key 4 is one past the last member and
    // is skipped in a map, whereas a fifth array item is an error.
    check_reads<StagePredicate>({
        {"82 07 61 63", StagePredicate{7, "c", "", 0}},
        {"a2 00 07 03 20", StagePredicate{7, "", "", -1}},
        {"a2 04 07 64 4b696e64 07", StagePredicate{}},
        {"a1 03 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a1 03 3b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid type: integer `-9223372036854775809` as i128, expected i64"},
        {"a1 03 f9 38 00", std::nullopt, "invalid type: floating point `0.5`, expected i64"},
        {"a1 03 62 3130", std::nullopt, "invalid type: string \"10\", expected i64"},
        {"a1 00 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 01 f6", std::nullopt, "invalid type: null, expected a string"},
        {"a2 65 76616c7565 60 65 76616c7565 61 78", std::nullopt, "duplicate field `value`"},
        {"85 00 60 60 00 00", std::nullopt, "trailing data at offset 5"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
