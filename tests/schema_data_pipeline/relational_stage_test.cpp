// Limit, partitioned-limit, distinct, join, set-operation, merge and exchange stages,
// and the older flow form of the merge stage: every member written (only an absent
// join retention left out), byte lists as arrays of small integers, codes kept as given.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/exchange_stage.hpp"
#include "schema_data_pipeline/join_stage.hpp"
#include "schema_data_pipeline/limit_stage.hpp"
#include "schema_data_pipeline/merge_stage.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// CBOR keys as hex: the first byte is the text head, 0x60 plus the length, so 6a opens the ten
// letters of unary_flow. As macros they join with neighbouring string literals at compile time,
// which plain constants could not do.
#define K_UNARY_FLOW "6a 756e6172795f666c6f77"
#define K_FAN_IN "66 66616e5f696e"
#define K_RIGHT_INPUT "6b 72696768745f696e707574"
#define K_MERGE "65 4d65726765"
// The ten entries of a default join without their map head, so each user must put the head in
// front: aa for these ten, ab when the retention follows as the eleventh. They take 152 bytes,
// which gives 153 with the head.
#define JOIN_DEFAULT_ENTRIES                                                                                     \
    K_FAN_IN " f6 69 6a6f696e5f74797065 00 6e 6c6566745f6a6f696e5f6b657973 80 6f 72696768745f6a6f696e5f6b657973" \
    " 80 72 726573696475616c5f707265646963617465 80 6a 6275696c645f73696465 00"                                  \
    " 74 6275696c645f736964655f73697a655f68696e74 00 74 70726f62655f736964655f73697a655f68696e74 00"            \
    " 69 616c676f726974686d 00 " K_RIGHT_INPUT " 80"
// Ends on the key `kind` with no value after it, so the next byte a user appends must be the kind
// code. The a4 already counts the two entries that come after.
#define SET_OP_HEAD "a4 " K_FAN_IN " f6 64 6b696e64"

// These constants build on one another, and within one source file they are initialised from top
// to bottom, so the edge has to stay above the flow and the fan-in that copy it.
const StageEdge FLOW_EDGE{{}, std::nullopt, std::nullopt, 1, 2, -3};
const UnaryFlow RELATIONAL_FLOW{FLOW_EDGE, std::nullopt};
// Pairs a filled edge with a default one, so the list inside the fan-in covers both cases.
const FanIn FAN_IN{{FLOW_EDGE, StageEdge{}}, FLOW_EDGE};

// Sets all eleven members, including a retention of 0, which is present and so still written. The
// map therefore has eleven entries, against ten for a default join.
JoinStage full_join() {
    // The predicate bytes sit on the edges of the integer encoding: 0 fits in the head byte, 24 is
    // the first value to need a second byte (18 18), and 255 is the largest a byte list can hold
    // (18 ff).
    return JoinStage{FAN_IN, -2, {"a", "b"}, {"c"}, {0, 24, 255}, 1, std::numeric_limits<std::int64_t>::max(), -1,
                     3, {7}, 0};
}

// The number that closes each case equals the map entries the stage writes when full, such as 3
// for the a3 head of a limit or 6 for the a6 head of an exchange. A new member changes it here and
// in the goldens below.
TEST(RelationalStages, ConformToTheSharedRules) {
    // The values are chosen to be awkward rather than meaningful: a negative offset here, an empty
    // column name and a repeated one further down. No row in this file expects a stage to reject
    // such values.
    check_conformance(ConformanceCase<LimitStage>{"struct LimitStage", LimitStage{RELATIONAL_FLOW, 100, -20}, 3});
    check_conformance(ConformanceCase<PartitionedLimitStage>{
        "struct PartitionedLimitStage", PartitionedLimitStage{RELATIONAL_FLOW, {"region", ""}, 3}, 3});
    check_conformance(ConformanceCase<DistinctStage>{"struct DistinctStage", DistinctStage{RELATIONAL_FLOW, {"a", "a"}}, 2});
    check_conformance(ConformanceCase<JoinStage>{"struct JoinStage", full_join(), 11});
    check_conformance(ConformanceCase<SetOpStage>{"struct SetOpStage", SetOpStage{FAN_IN, -1, true, {1, 200}}, 4});
    check_conformance(
        ConformanceCase<MergeStage>{"struct MergeStage", MergeStage{{FAN_IN, FanIn{}}, {"k"}, {"l"}, {"r", "s"}}, 4});
    // Fills the optional projection with a default object, which is different from leaving it
    // absent, and ends the boundaries with an empty byte list.
    check_conformance(ConformanceCase<ExchangeStage>{
        "struct ExchangeStage",
        ExchangeStage{RELATIONAL_FLOW, -25, 300, RowColumnProjection{}, {{1, 255}, {}}, {10}}, 6});
}

// Default values are written out too: an absent flow becomes f6, an empty list 80 and a zero 00.
// The retention is the exception, and its two join rows differ by 14 bytes: 13 for the key and one
// for the value.
TEST(RelationalStages, WriteEveryMemberAndLeaveOutOnlyAnAbsentRetention) {
    // Each row ends with the length in bytes of its golden. For limit 100 that is 1 for the map
    // head, 12 for the flow entry, 6 + 2 for the limit and 7 + 1 for the offset, 29 in all.
    check_goldens({
        {"limit 100 offset 20", written(LimitStage{std::nullopt, 100, 20}),
         "a3 " K_UNARY_FLOW " f6 65 6c696d6974 18 64 66 6f6666736574 14", 29},
        {"limit -1", written(LimitStage{std::nullopt, -1, 0}),
         "a3 " K_UNARY_FLOW " f6 65 6c696d6974 20 66 6f6666736574 00", 28},
        {"partitioned by region, 3 each", written(PartitionedLimitStage{std::nullopt, {"region"}, 3}),
         "a3 " K_UNARY_FLOW " f6 74 706172746974696f6e5f62795f636f6c756d6e73 81 66 726567696f6e"
         " 73 6c696d69745f7065725f706172746974696f6e 03",
         63},
        {"default distinct", written(DistinctStage{}), "a2 " K_UNARY_FLOW " f6 6b 6b65795f636f6c756d6e73 80", 26},
        {"distinct over region and day", written(DistinctStage{std::nullopt, {"region", "day"}}),
         "a2 " K_UNARY_FLOW " f6 6b 6b65795f636f6c756d6e73 82 66 726567696f6e 63 646179", 37},
        {"default join", written(JoinStage{}), "aa " JOIN_DEFAULT_ENTRIES, 153},
        {"join with a retention of 0", written(with<JoinStage>([](JoinStage& j) { j.retention_ms = 0; })),
         "ab " JOIN_DEFAULT_ENTRIES " 6c 726574656e74696f6e5f6d73 00", 167},
        {"default set operation", written(SetOpStage{}),
         SET_OP_HEAD " 00 67 62795f6e616d65 f4 " K_RIGHT_INPUT " 80", 37},
        {"set operation kind 2 by name over 1, 200", written(SetOpStage{std::nullopt, 2, true, {1, 200}}),
         SET_OP_HEAD " 02 67 62795f6e616d65 f5 " K_RIGHT_INPUT " 82 01 18 c8", 40},
        {"default merge", written(MergeStage{}),
         "a4 " K_FAN_IN " 80 69 6a6f696e5f6b657973 80 6e 6c6566745f6a6f696e5f6b657973 80"
         " 6f 72696768745f6a6f696e5f6b657973 80",
         53},
        {"default exchange", written(ExchangeStage{}),
         "a6 " K_UNARY_FLOW " f6 68 7374726174656779 00 6f 706172746974696f6e5f636f756e74 00"
         " 75 706172746974696f6e5f6b65795f636f6c756d6e73 f6 70 72616e67655f626f756e646172696573 80"
         " 72 706172746974696f6e65725f636f6e666967 80",
         101},
    });

    // The exchange's byte lists, and its signed codes, at the end of their entries.
    const ExchangeStage exchange{std::nullopt, -1, std::numeric_limits<std::int32_t>::min(), std::nullopt,
                                 {{1, 255}}, {10}};
    // The two lists are the last members written, so matching the end is enough. In 81 82 01 18 ff
    // the outer list holds one boundary of two integers, 1 and 255; it is not a CBOR byte string.
    EXPECT_TRUE(written(exchange).ends_with(
        golden("70 72616e67655f626f756e646172696573 81 82 01 18 ff 72 706172746974696f6e65725f636f6e666967 81 0a")));
    // Searches inside the value because these members lie in the middle. CBOR stores a negative n
    // as -1 - n, so -1 is 20 and the lowest i32 is 3a 7f ff ff ff.
    EXPECT_NE(written(exchange).find(golden("68 7374726174656779 20 6f 706172746974696f6e5f636f756e74 3a 7f ff ff ff")),
              std::string::npos);
}

// A stage can be read from a map, keyed by member name or by zero-based position, or from an array
// in member order. Members not given keep their defaults, keys that match no member are skipped
// with their values, and a repeated member is an error even when one key is a name and the other a
// number.
TEST(RelationalStages, ReadKeysArraysAndRanges) {
    // In 84 f6 0a 05 00 the three members take offsets 1 to 3, so the fourth element is reported
    // at 4. An absent flow must be exactly f6: the undefined value f7 goes on to the struct reader
    // and fails there, though the message calls it null.
    check_reads<LimitStage>({
        {"a2 01 0a 02 05", LimitStage{std::nullopt, 10, 5}},
        {"82 f6 0a", LimitStage{std::nullopt, 10, 0}},
        {"a2 67 636f6d6d656e74 a1 61 78 82 a0 c1 80 65 6c696d6974 05", LimitStage{std::nullopt, 5, 0}},
        {"84 f6 0a 05 00", std::nullopt, "trailing data at offset 4"},
        {"a2 " K_UNARY_FLOW " f6 " K_UNARY_FLOW " f6", std::nullopt, "duplicate field `unary_flow`"},
        {"a2 65 6c696d6974 05 01 05", std::nullopt, "duplicate field `limit`"},
        {"a1 01 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a1 02 3b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid type: integer `-9223372036854775809` as i128, expected i64"},
        {"a1 01 f6", std::nullopt, "invalid type: null, expected i64"},
        {"a1 00 f7", std::nullopt, "invalid type: null, expected struct UnaryFlow"},
    });
    // A byte string is accepted as a column name if it is valid UTF-8, so 46 plus six letters
    // reads as region while 41 ff is refused.
    check_reads<PartitionedLimitStage>({
        {"a1 01 81 46 726567696f6e", PartitionedLimitStage{std::nullopt, {"region"}, 0}},
        {"a1 01 81 41 ff", std::nullopt, "invalid value: byte array, expected a string"},
        {"a1 01 a0", std::nullopt, "invalid type: map, expected a sequence"},
    });
    // Key 2 lies past the last member, position 1, so it is skipped along with its map. The key
    // list may use the open-ended 9f ... ff form, but unlike the flow it cannot be null.
    check_reads<DistinctStage>({
        {"a2 01 9f 61 61 ff 02 a1 00 80", DistinctStage{std::nullopt, {"a"}}},
        {"81 f6", DistinctStage{}},
        {"83 f6 80 00", std::nullopt, "trailing data at offset 3"},
        {"a2 6b 6b65795f636f6c756d6e73 80 01 80", std::nullopt, "duplicate field `key_columns`"},
        {"a1 01 f6", std::nullopt, "invalid type: null, expected a sequence"},
    });
    // Position 10 is the retention, so key 0b is the first to be ignored, and a twelfth array
    // element is trailing data at offset 12. A null retention reads as absent. The predicate must
    // be an array of integers, and the same bytes sent as a byte string (43 00 18 ff) are refused.
    check_reads<JoinStage>({
        {"83 f6 02 81 61 61", with<JoinStage>([](JoinStage& j) {
             j.join_type = 2;
             j.left_join_keys = {"a"};
         })},
        {"a1 6c 726574656e74696f6e5f6d73 f6", JoinStage{}},
        {"a2 09 82 01 02 0b a1 00 f5", with<JoinStage>([](JoinStage& j) { j.right_input = {1, 2}; })},
        {"a1 04 83 00 18 18 18 ff", with<JoinStage>([](JoinStage& j) { j.residual_predicate = {0, 24, 255}; })},
        {"a1 06 1b 7f ff ff ff ff ff ff ff",
         with<JoinStage>([](JoinStage& j) { j.build_side_size_hint = std::numeric_limits<std::int64_t>::max(); })},
        {"a1 04 43 00 18 ff", std::nullopt, "invalid type: byte array, expected a sequence"},
        {"a1 01 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a2 " K_FAN_IN " f6 " K_FAN_IN " a0", std::nullopt, "duplicate field `fan_in`"},
        {"a1 00 f7", std::nullopt, "invalid type: null, expected struct FanIn"},
        {"8c f6 00 80 80 80 00 00 00 00 80 f6 00", std::nullopt, "trailing data at offset 12"},
    });
    // A tag in front of null hides it from the check for an absent member: c6 f6 reaches the
    // fan-in reader and fails, while a plain f6 leaves the fan-in absent. Elements of the right
    // input are bounded to u8, so both 256 and -1 are range errors.
    check_reads<SetOpStage>({
        {"a1 67 62795f6e616d65 f5", SetOpStage{std::nullopt, 0, true, {}}},
        {"a3 01 03 02 f5 04 a1 61 78 80", SetOpStage{std::nullopt, 3, true, {}}},
        {"82 f6 05", SetOpStage{std::nullopt, 5, false, {}}},
        {"a1 03 9f 01 02 ff", SetOpStage{std::nullopt, 0, false, {1, 2}}},
        {"85 f6 05 f5 80 00", std::nullopt, "trailing data at offset 5"},
        {"a1 02 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 03 42 01 c8", std::nullopt, "invalid type: byte array, expected a sequence"},
        {"a1 03 81 19 01 00", std::nullopt, "invalid value: integer `256`, expected u8"},
        {"a1 03 81 20", std::nullopt, "invalid value: integer `-1`, expected u8"},
        {"a2 64 6b696e64 00 01 00", std::nullopt, "duplicate field `kind`"},
        {"a1 00 c6 f6", std::nullopt, "invalid type: null, expected struct FanIn"},
    });
    // The fan-in is a list here, not an optional struct as in the join, so null is an error and
    // the empty list 80 is the default. An empty open-ended map, bf ff, gives a fully default
    // stage.
    check_reads<MergeStage>({
        {"bf ff", MergeStage{}},
        {"a2 01 81 61 6b 04 a1 00 80", MergeStage{{}, {"k"}, {}, {}}},
        {"82 80 81 61 6b", MergeStage{{}, {"k"}, {}, {}}},
        {"85 80 80 80 80 80", std::nullopt, "trailing data at offset 5"},
        {"a2 02 80 6e 6c6566745f6a6f696e5f6b657973 80", std::nullopt, "duplicate field `left_join_keys`"},
        {"a1 00 f6", std::nullopt, "invalid type: null, expected a sequence"},
    });
    // Member names belong to one stage: `limit` means nothing to an exchange and is skipped, just
    // like position 6, which is one past the last member.
    check_reads<ExchangeStage>({
        {"83 f6 02 04", ExchangeStage{std::nullopt, 2, 4, std::nullopt, {}, {}}},
        {"a1 01 05", ExchangeStage{std::nullopt, 5, 0, std::nullopt, {}, {}}},
        {"a2 06 a0 65 6c696d6974 00", ExchangeStage{}},
        {"a1 04 82 81 01 80", ExchangeStage{std::nullopt, 0, 0, std::nullopt, {{1}, {}}, {}}},
        {"87 f6 00 00 f6 80 80 00", std::nullopt, "trailing data at offset 7"},
        {"a2 03 f6 03 f6", std::nullopt, "duplicate field `partition_key_columns`"},
        {"a1 05 41 00", std::nullopt, "invalid type: byte array, expected a sequence"},
        {"a1 05 82 00 19 01 00", std::nullopt, "invalid value: integer `256`, expected u8"},
        {"a1 02 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 03 f7", std::nullopt, "invalid type: null, expected struct RowColumnProjection"},
    });
}

// The variant goes by its name or by index 0, and its payload comes in a one-entry map or a
// two-element array. The map must have the exact head a1: b8 01 and bf ... ff describe the same
// single entry and are still refused, as is a tag before the map or array.
TEST(RelationalStages, FlowStageCarriesAMergeStageUnderItsOneVariant) {
    const FlowStage merge{MergeStage{}};
    // An empty map is a valid payload because each member of a merge stage has a default, so the
    // first four rows give the same value. The name takes six bytes, which puts the end of 81 plus
    // the name at offset 7.
    check_reads<FlowStage>({
        {"a1 " K_MERGE " a0", merge},
        {"82 " K_MERGE " a0", merge},
        {"82 00 a0", merge},
        {"9f " K_MERGE " a0 ff", merge},
        {"a1 00 82 80 81 61 6b", FlowStage{MergeStage{{}, {"k"}, {}, {}}}},
        {K_MERGE, std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {"00", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {"64 466c6f77", std::nullopt, "unknown variant `Flow`, expected `Merge`"},
        {"a1 65 6d65726765 a0", std::nullopt, "unknown variant `merge`, expected `Merge`"},
        {"a1 01 a0", std::nullopt, "invalid value: integer `1`, expected variant index 0 <= i < 1"},
        {"80", std::nullopt, "array too short at offset 1"},
        {"81 " K_MERGE, std::nullopt, "array too short at offset 7"},
        {"83 " K_MERGE " a0 00", std::nullopt, "trailing data at offset 8"},
        {"9f " K_MERGE " a0", std::nullopt, "EOF while parsing an array at offset 8"},
        {"a0", std::nullopt, "invalid type: map, expected variant identifier"},
        {"a2 " K_MERGE " a0 00 a0", std::nullopt, "invalid type: map, expected variant identifier"},
        {"b8 01 " K_MERGE " a0", std::nullopt, "invalid type: map, expected variant identifier"},
        {"bf " K_MERGE " a0 ff", std::nullopt, "invalid type: map, expected variant identifier"},
        {"c1 a1 " K_MERGE " a0", std::nullopt, "invalid type: map, expected variant identifier"},
        {"c1 82 00 a0", std::nullopt, "invalid type: sequence, expected variant identifier"},
        {"f6", std::nullopt, "invalid type: null, expected variant identifier"},
        {"a1 " K_MERGE " f6", std::nullopt, "invalid type: null, expected struct MergeStage"},
        {"9c", std::nullopt, "unassigned type at offset 1"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
