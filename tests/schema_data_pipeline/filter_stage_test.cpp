// Filter stage records: every member written (absent optionals as null), only the raw
// null byte read as absent, present-but-empty kept apart from absent, and the list,
// key and array forms the stage and its parts are read from.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/filter_stage.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using primary_key::PrimaryKeyId;
using schema_base::TypedValue;
using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// The keys are CBOR text strings whose first byte is 0x60 plus the length, so 6a announces the ten
// bytes after it. A renamed member needs both its head and its bytes changed here, and the sizes
// in the goldens move with it.
#define K_FIELD_NAME "6a 6669656c645f6e616d65"
#define K_ARRAY_INDEX "6b 61727261795f696e646578"
#define K_MAP_KEY "67 6d61705f6b6579"
#define K_FUNCTION "68 66756e6374696f6e"
#define K_PATH_SEGMENTS "6d 706174685f7365676d656e7473"
#define K_ROW_FILTER "6a 726f775f66696c746572"
#define K_PROJECTION "6a 70726f6a656374696f6e"
#define K_AND_GROUPS "6a 616e645f67726f757073"
#define K_AND_PREDICATES "6e 616e645f70726564696361746573"
#define K_SCAN_FILTER "6b 7363616e5f66696c746572"

// f6 is CBOR null, the written form of an absent optional, and a3 opens a map of three pairs. The
// pairs stand in the order the writer emits them, so reordering members changes this text too.
#define PATH_SEGMENT_DEFAULT "a3 " K_FIELD_NAME " f6 " K_ARRAY_INDEX " f6 " K_MAP_KEY " f6"
// 80 is an array of no elements. Both members are plain lists, so their default is empty rather
// than null.
#define ROW_COLUMN_PROJECTION_DEFAULT \
    "a2 6e 726f775f70726f6a656374696f6e 80 71 636f6c756d6e5f70726f6a656374696f6e 80"
#define FILTER_PROJECTION_DEFAULT "a2 " K_ROW_FILTER " f6 " K_PROJECTION " f6"
// Stops after the key of the integer that follows the projection, so a test can supply its own
// value: 00 for the default, 38 18 for -25.
#define FILTER_QUERY_AFTER_PROJECTION "74 7072656469636174655f6964656e746966696572"
// Follows that integer directly and brings its own leading space. The two members left are
// optionals, written as absent.
#define FILTER_QUERY_TAIL " 6f 7072656469636174655f76616c7565 f6 " K_FUNCTION " f6"
// The default stage, split around `minimum_should_match`'s value.
#define FILTER_STAGE_HEAD \
    "a9 " K_SCAN_FILTER " f6 64 6d757374 80 66 73686f756c64 80 68 6d7573745f6e6f74 80" \
    " 74 6d696e696d756d5f73686f756c645f6d61746368"
// Completes FILTER_STAGE_HEAD once a value has been put between them, such as f6 for an absent
// minimum or 18 18 for 24. The head ends on the bare key, so the user adds the space before the
// value, while the tail brings the space after it. The closing f4 is false: the flag is a plain
// boolean and has no null form.
#define FILTER_STAGE_TAIL \
    " 63 636e66 f6 63 646e66 f6 " K_PROJECTION " f6 75 7072656469636174655f6f75745f6f665f62616e64 f4"

// The segments mix present and absent members: zero and empty text are present values, -25 needs
// one byte after its head, and the last segment has nothing set. A codec that took zero or empty
// text for absent would not give this record back unchanged.
Projection full_projection() {
    return Projection{Function{}, {PathSegment{"f", 0, ""}, PathSegment{std::nullopt, -25, "k"}, PathSegment{}}};
}

// Fills the members that may be absent, some of them with a default-made record, so
// present-but-default stands beside real content. The row list holds one projection and the column
// list none.
FilterQuery full_filter_query() {
    TypedValue value;
    value.string_data = "v";
    value.bool_data = false;
    return FilterQuery{FilterProjection{PrimaryKeyId{}, RowColumnProjection{{full_projection()}, {}}}, -7, value,
                       Function{}};
}

// Default-made queries and groups sit beside filled ones, so the lists carry elements whose own
// members are absent. The minimum is a present 0, which must stay distinct from no minimum.
// Arguments are positional, and the query lists come in the order must, should, must_not, so
// exchanging two of them would still compile.
FilterStage full_filter_stage() {
    return FilterStage{Function{},
                       {full_filter_query(), FilterQuery{}},
                       {FilterQuery{}},
                       {full_filter_query()},
                       0,
                       CnfFilter{{OrGroup{{full_filter_query()}}, OrGroup{}}},
                       DnfFilter{{AndGroup{{FilterQuery{}, full_filter_query()}}}},
                       RowColumnProjection{{full_projection(), Projection{}}, {full_projection()}},
                       true};
}

// Each case gives the name used in "expected struct ..." messages, a sample and the member count.
// The count matches the map head the record is written with: 3 goes with a3 for a segment, 9 with
// a9 for a stage. Adding a member therefore means changing the count here as well as the goldens.
TEST(FilterStageRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<PathSegment>{"struct PathSegment", PathSegment{"f", 0, ""}, 3});
    check_conformance(ConformanceCase<Projection>{"struct Projection", full_projection(), 2});
    check_conformance(ConformanceCase<RowColumnProjection>{
        "struct RowColumnProjection", RowColumnProjection{{full_projection()}, {Projection{}}}, 2});
    // Both optionals hold default records, so the sample is present on the outside and has only
    // defaults within.
    check_conformance(ConformanceCase<FilterProjection>{
        "struct FilterProjection", FilterProjection{PrimaryKeyId{}, RowColumnProjection{}}, 2});
    check_conformance(ConformanceCase<FilterQuery>{"struct FilterQuery", full_filter_query(), 4});
    check_conformance(ConformanceCase<OrGroup>{"struct OrGroup", OrGroup{{full_filter_query(), FilterQuery{}}}, 1});
    check_conformance(ConformanceCase<AndGroup>{"struct AndGroup", AndGroup{{full_filter_query()}}, 1});
    check_conformance(ConformanceCase<CnfFilter>{"struct CnfFilter", CnfFilter{{OrGroup{}, OrGroup{}}}, 1});
    check_conformance(ConformanceCase<DnfFilter>{"struct DnfFilter", DnfFilter{{AndGroup{{full_filter_query()}}}}, 1});
    check_conformance(ConformanceCase<FilterStage>{"struct FilterStage", full_filter_stage(), 9});
}

TEST(FilterStageRecords, WriteEveryMemberWithAbsentOptionalsAsNull) {
    // The last number in a row is the encoded size in bytes. The default segment is 1 for the map
    // head, then 12, 12 and 8 for the keys with their heads and 1 for each of three nulls, which
    // gives 35. In the stage with an empty projection, the one-byte null becomes a 36-byte record,
    // so 105 grows to 140.
    check_goldens({
        {"default segment", written(PathSegment{}), PATH_SEGMENT_DEFAULT, 35},
        {"default projection", written(Projection{}), "a2 " K_FUNCTION " f6 " K_PATH_SEGMENTS " 80", 26},
        {"default row and column projection", written(RowColumnProjection{}), ROW_COLUMN_PROJECTION_DEFAULT, 36},
        {"default filter projection", written(FilterProjection{}), FILTER_PROJECTION_DEFAULT, 25},
        {"default query", written(FilterQuery{}),
         "a4 " K_PROJECTION " f6 " FILTER_QUERY_AFTER_PROJECTION " 00" FILTER_QUERY_TAIL, 62},
        {"query with a default filter projection and -25",
         written(FilterQuery{FilterProjection{}, -25, std::nullopt, std::nullopt}),
         "a4 " K_PROJECTION " " FILTER_PROJECTION_DEFAULT " " FILTER_QUERY_AFTER_PROJECTION " 38 18" FILTER_QUERY_TAIL,
         87},
        {"default CNF filter", written(CnfFilter{}), "a1 " K_AND_GROUPS " 80", 13},
        {"DNF filter of one empty AND group", written(DnfFilter{{AndGroup{}}}),
         "a1 69 6f725f67726f757073 81 a1 " K_AND_PREDICATES " 80", 29},
        {"default stage", written(FilterStage{}), FILTER_STAGE_HEAD " f6" FILTER_STAGE_TAIL, 105},
        {"an empty projection is not an absent one",
         written(with<FilterStage>([](FilterStage& s) { s.projection = RowColumnProjection{}; })),
         "a9 " K_SCAN_FILTER " f6 64 6d757374 80 66 73686f756c64 80 68 6d7573745f6e6f74 80"
         " 74 6d696e696d756d5f73686f756c645f6d61746368 f6 63 636e66 f6 63 646e66 f6 " K_PROJECTION
         " " ROW_COLUMN_PROJECTION_DEFAULT " 75 7072656469636174655f6f75745f6f665f62616e64 f4",
         140},
        {"a segment holding only the name id", written(PathSegment{"id", std::nullopt, std::nullopt}),
         "a3 " K_FIELD_NAME " 62 6964 " K_ARRAY_INDEX " f6 " K_MAP_KEY " f6", 37},
    });

    // A list of 24 predicates takes the one-byte count head.
    EXPECT_TRUE(written(OrGroup{std::vector<FilterQuery>(24)})
                    .starts_with(golden("a1 6d 6f725f70726564696361746573 98 18 a4")));
}

TEST(FilterStageRecords, IntegersTakeTheShortestHeadAndStayInRange) {
    // The value is 64 bits wide so that one row type can hold both the i32 minimum and the u32
    // maximum.
    struct Case {
        std::int64_t value;
        const char* bytes;
    };
    // The rows sit on both sides of each change in head size: up to 23 fits in the head byte, then
    // one, two or four bytes follow. A negative n is stored as -1 - n under a head from 20 up, so
    // -24 becomes 23 and gives 37, while -25 becomes 24 and gives 38 18.
    const Case array_indexes[] = {
        {0, "00"},           {23, "17"},          {24, "18 18"},   {255, "18 ff"},
        {256, "19 01 00"},   {65535, "19 ff ff"}, {65536, "1a 00 01 00 00"},
        {-1, "20"},          {-24, "37"},         {-25, "38 18"},  {2147483647, "1a 7f ff ff ff"},
        {-2147483648, "3a 7f ff ff ff"},
    };
    for (const auto& c : array_indexes) {
        // The cast keeps the value, as the table stays within i32.
        const PathSegment segment{std::nullopt, static_cast<std::int32_t>(c.value), std::nullopt};
        // The leading std::string is what lets the runtime bytes be appended; literals alone
        // cannot be added to a const char pointer.
        const std::string bytes =
            std::string("a3 ") + K_FIELD_NAME + " f6 " + K_ARRAY_INDEX + " " + c.bytes + " " + K_MAP_KEY + " f6";
        // The same bytes are checked in both directions, so writer and reader cannot drift apart
        // together unnoticed.
        EXPECT_EQ(written(segment), golden(bytes)) << c.value;
        EXPECT_EQ(read<PathSegment>(bytes.c_str()), segment) << c.value;
    }
    // This member is unsigned, so there are no negative rows and the top value 4294967295 still
    // fits in four bytes after its head.
    const Case minimum_matches[] = {
        {0, "00"},         {23, "17"},          {24, "18 18"},  {255, "18 ff"},
        {256, "19 01 00"}, {65535, "19 ff ff"}, {65536, "1a 00 01 00 00"}, {4294967295, "1a ff ff ff ff"},
    };
    for (const auto& c : minimum_matches) {
        // Starts from a default stage and changes one member, which leaves the rest equal to the
        // head and tail text.
        const auto stage = with<FilterStage>(
            [&](FilterStage& s) { s.minimum_should_match = static_cast<std::uint32_t>(c.value); });
        const std::string bytes = std::string(FILTER_STAGE_HEAD) + " " + c.bytes + FILTER_STAGE_TAIL;
        EXPECT_EQ(written(stage), golden(bytes)) << c.value;
        EXPECT_EQ(read<FilterStage>(bytes.c_str()), stage) << c.value;
    }

    // Reading is looser than writing: 5 in an eight-byte form is accepted, because the range is
    // checked on the value and not on its width. 1a 80 00 00 00 is 2147483648, one above i32, and
    // 3a with the same bytes is -1 - 2147483648, one below it. Integer key 01 selects the member
    // by its zero-based position.
    check_reads<PathSegment>({
        {"a1 01 1b 00 00 00 00 00 00 00 05", PathSegment{std::nullopt, 5, std::nullopt}},
        {"a1 01 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 01 3a 80 00 00 00", std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
        {"a1 01 c6 f6", std::nullopt, "invalid type: null, expected i32"},
    });
    // Key 04 is the minimum. A present 0 reads as 0 and not as absent, 4294967296 is one past u32,
    // and 20 is -1, which an unsigned member refuses. f7 is CBOR undefined, which is reported as
    // null yet does not count as absent.
    check_reads<FilterStage>({
        {"a1 04 1b 00 00 00 00 00 00 00 05", with<FilterStage>([](FilterStage& s) { s.minimum_should_match = 5; })},
        {"a1 04 00", with<FilterStage>([](FilterStage& s) { s.minimum_should_match = 0; })},
        {"a1 04 1b 00 00 00 01 00 00 00 00", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {"a1 04 20", std::nullopt, "invalid value: integer `-1`, expected u32"},
        {"a1 04 f7", std::nullopt, "invalid type: null, expected u32"},
    });
    // The identifier takes integers only. Half-precision 1.0 and the text "7" are refused even
    // though each could be turned into a whole number.
    check_reads<FilterQuery>({
        {"a1 01 1a 7f ff ff ff", FilterQuery{std::nullopt, 2147483647, std::nullopt, std::nullopt}},
        {"a1 01 3a 80 00 00 00", std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
        {"a1 01 f9 3c 00", std::nullopt, "invalid type: floating point `1.0`, expected i32"},
        {"a1 01 61 37", std::nullopt, "invalid type: string \"7\", expected i32"},
    });
}

TEST(FilterStageRecords, OnlyTheRawNullByteIsAbsent) {
    // The error is an owned string, so comparing it with the expected literal compares text and
    // not pointers.
    struct Case {
        const char* what;
        std::string error;
        const char* expected;
    };
    // The reads run while the table is built, and the loop below only compares messages. f7 and c6
    // f6, a null under a tag, reach the member's own reader and fail there with the type it
    // wanted. In 82 f6 f6 the first null is an absent projection, and the second lands on the
    // identifier, hence "expected i32".
    const Case cases[] = {
        {"undefined function", read_error<Projection>("a1 00 f7"), "invalid type: null, expected struct Function"},
        {"tagged null scan filter", read_error<FilterStage>("a1 00 c6 f6"),
         "invalid type: null, expected struct Function"},
        {"undefined stage projection", read_error<FilterStage>("a1 07 f7"),
         "invalid type: null, expected struct RowColumnProjection"},
        {"tagged null CNF filter", read_error<FilterStage>("a1 05 c6 f6"),
         "invalid type: null, expected struct CnfFilter"},
        {"undefined DNF filter", read_error<FilterStage>("a1 06 f7"), "invalid type: null, expected struct DnfFilter"},
        {"undefined query projection", read_error<FilterQuery>("a1 00 f7"),
         "invalid type: null, expected struct FilterProjection"},
        {"undefined predicate value", read_error<FilterQuery>("a1 02 f7"),
         "invalid type: null, expected struct TypedValue"},
        {"undefined row filter", read_error<FilterProjection>("a1 00 f7"),
         "invalid type: null, expected struct PrimaryKeyId"},
        {"tagged null text", read_error<PathSegment>("a1 00 c6 f6"), "invalid type: null, expected a string"},
        {"undefined stage", read_error<FilterStage>("f7"), "invalid type: null, expected struct FilterStage"},
        {"tagged null stage", read_error<FilterStage>("c6 f6"), "invalid type: null, expected struct FilterStage"},
        {"the identifier has no null", read_error<FilterQuery>("82 f6 f6"), "invalid type: null, expected i32"},
        {"the flag has no null", read_error<FilterStage>("a1 08 f6"), "invalid type: null, expected a boolean"},
        {"a list never takes null", read_error<FilterStage>("a1 66 73686f756c64 f6"),
         "invalid type: null, expected a sequence"},
        {"a list element is never null", read_error<FilterStage>("a1 01 81 f6"),
         "invalid type: null, expected struct FilterQuery"},
        {"a list is never a map", read_error<Projection>("a1 01 a0"),
         "invalid type: map, expected a sequence"},
        {"a CNF list never takes null", read_error<CnfFilter>("a1 " K_AND_GROUPS " f6"),
         "invalid type: null, expected a sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected) << c.what;

    // Null in an optional member is absent, and an empty text is still present.
    check_reads<PathSegment>({
        {"a3 00 60 01 f6 02 f6", PathSegment{"", std::nullopt, std::nullopt}},
        {"81 61 78", PathSegment{"x", std::nullopt, std::nullopt}},
    });
    // In the array form, null still fills an optional position, and members past the end of a
    // short array keep their defaults.
    check_reads<FilterQuery>({{"82 f6 07", FilterQuery{std::nullopt, 7, std::nullopt, std::nullopt}}});
}

TEST(FilterStageRecords, ArrayFormsKeysAndDuplicates) {
    // Array elements fill members by position, so 85 f6 80 80 80 03 reaches the minimum with its
    // fifth element. A repeated key is refused even when both values are null, so a member's being
    // seen cannot be judged from its value. A name and its index count as the same key: 05 and cnf
    // collide in either order.
    check_reads<FilterStage>({
        {"81 f6", FilterStage{}},
        {"85 f6 80 80 80 03", with<FilterStage>([](FilterStage& s) { s.minimum_should_match = 3; })},
        {"9f f6 80 80 80 f6 f6 f6 f6 f5 ff",
         with<FilterStage>([](FilterStage& s) { s.predicate_out_of_band = true; })},
        {"82 f6 f6", std::nullopt, "invalid type: null, expected a sequence"},
        // A key that names no field is skipped with its nested value; the next key is read.
        {"a3 66 66696c746572 81 82 a1 61 61 9f c1 a0 ff 80 09 bf 00 01 ff 01 81 a0",
         with<FilterStage>([](FilterStage& s) { s.must = {FilterQuery{}}; })},
        {"a2 " K_SCAN_FILTER " f6 " K_SCAN_FILTER " f6", std::nullopt, "duplicate field `scan_filter`"},
        {"a2 63 636e66 f6 05 f6", std::nullopt, "duplicate field `cnf`"},
        {"a2 05 f6 63 636e66 f6", std::nullopt, "duplicate field `cnf`"},
        {"a2 64 6d757374 80 64 6d757374 80", std::nullopt, "duplicate field `must`"},
    });
    // Keys may be text, byte strings or indexes. An index past the last member, here 03, is
    // skipped like an unknown name, but a negative one is an error. Surplus array elements are not
    // skipped: 84 f6 f6 f6 f6 fails at offset 4, after the head and three members.
    check_reads<PathSegment>({
        {"a3 00 61 61 02 61 62 03 61 63", PathSegment{"a", std::nullopt, "b"}},
        {"a1 47 6d61705f6b6579 61 6b", PathSegment{std::nullopt, std::nullopt, "k"}},
        {"a1 " K_FUNCTION " a0", PathSegment{}},
        {"84 f6 f6 f6 f6", std::nullopt, "trailing data at offset 4"},
        {"a2 " K_FIELD_NAME " f6 " K_FIELD_NAME " 61 78", std::nullopt, "duplicate field `field_name`"},
        {"a2 " K_MAP_KEY " 60 47 6d61705f6b6579 60", std::nullopt, "duplicate field `map_key`"},
        {"a1 20 60", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
    });
    // Names match by exact bytes, so the key that starts with 52 instead of 72 is unknown and its
    // list is dropped. With three elements the error offset is 3 in a counted array and 4 in an
    // open one, whose end is known only from the ff byte.
    check_reads<RowColumnProjection>({
        {"81 80", RowColumnProjection{}},
        {"a1 51 636f6c756d6e5f70726f6a656374696f6e 81 a0", RowColumnProjection{{}, {Projection{}}}},
        {"a1 6e 526f775f70726f6a656374696f6e 81 a0", RowColumnProjection{}},
        {"9f 80 80 80 ff", std::nullopt, "trailing data at offset 4"},
        {"83 80 80 80", std::nullopt, "trailing data at offset 3"},
        {"a2 00 80 6e 726f775f70726f6a656374696f6e 80", std::nullopt, "duplicate field `row_projection`"},
    });
    // An empty map gives a present default row filter, where f6 would leave it absent.
    check_reads<FilterProjection>({
        {"a2 " K_ROW_FILTER " f6 00 f6", std::nullopt, "duplicate field `row_filter`"},
        {"a1 4a 726f775f66696c746572 a0", FilterProjection{PrimaryKeyId{}, std::nullopt}},
        {"83 f6 f6 f6", std::nullopt, "trailing data at offset 3"},
    });
    // Index 04 is one past the last member and the nine-byte name is no member's, so both values
    // are skipped and the defaults remain.
    check_reads<FilterQuery>({
        {"a2 03 f6 " K_FUNCTION " f6", std::nullopt, "duplicate field `function`"},
        {"a2 04 a1 00 f5 69 707265646963617465 07", FilterQuery{}},
        {"85 f6 00 f6 f6 f6", std::nullopt, "trailing data at offset 5"},
    });
    // An unknown key's value is skipped even if it would be a valid group, as in a1 01 a1 00 80.
    // The tag d9 d9 f7, CBOR's self-describe marker, is accepted before the record.
    check_reads<CnfFilter>({
        // Elements keyed for the other normal form read as empty OR groups.
        {"a1 " K_AND_GROUPS " 82 a1 " K_AND_PREDICATES " 81 a0 a1 " K_AND_PREDICATES " 80",
         CnfFilter{{OrGroup{}, OrGroup{}}}},
        {"a1 00 9f a1 00 81 a0 ff", CnfFilter{{OrGroup{{FilterQuery{}}}}}},
        {"a1 01 a1 00 80", CnfFilter{}},
        {"d9 d9 f7 a0", CnfFilter{}},
        {"82 80 80", std::nullopt, "trailing data at offset 2"},
        {"a2 " K_AND_GROUPS " 80 00 80", std::nullopt, "duplicate field `and_groups`"},
    });
    // 9a 00 0f 42 40 announces 1000000 segments but two follow, so reading ends after all nine
    // bytes.
    check_reads<Projection>({
        {"9f f6 ff", Projection{}},
        // Room is reserved for at most the preallocation bound, not the announced count.
        {"82 f6 9a 00 0f 42 40 a0 a0", std::nullopt, "EOF while parsing a value at offset 9"},
    });
    // The announced count is the largest 64-bit value. The error must come from running out of
    // input at byte 13, not from trying to make room for that many elements.
    check_reads<OrGroup>({
        {"a1 00 9b ff ff ff ff ff ff ff ff a0 a0", std::nullopt, "EOF while parsing a value at offset 13"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
