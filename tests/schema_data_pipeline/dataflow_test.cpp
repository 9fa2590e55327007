// Dataflow graph records: the root record, the stage operation union with its older names,
// and the stage entry, read in two passes (a generic value, then the wire record).

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/codec_roots.hpp"
#include "schema_data_pipeline/dataflow.hpp"
#include "schema_data_pipeline/support/large_dataflow.hpp"
#include "schema_data_pipeline/support/written.hpp"
#include "schema_data_pipeline/wire_stage.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::hex;
using schema_base::testing::text_hex;
using namespace testing;

using Op = PipelineOperation;

// Checks the dataflow root, the stage operations and the stage entry: how they are written, which
// forms they accept and how they fail. Small default payloads are wrapped in the different
// carriers, and results are compared with a current-form value or an exact message. Whatever form
// is read, writing gives the current one: an operation under its present name, and a stage as a
// label plus `stage`. Larger generated graphs then go through full round trips, and the last test
// measures the nesting limit. The literal here is the default root, whose last key has 24 letters
// and so needs the two-byte header 78 18.
constexpr const char* DEFAULT_DATAFLOW =
    "a8"
    " 66 737461676573 80"
    " 65 6c696d6974 f6"
    " 66 6f6666736574 f6"
    " 66 736f75726365 f6"
    " 64 73696e6b f6"
    " 6b 73747265616d5f6d6f6465 00"
    " 6d 706172616d5f6f7665726c6179 80"
    " 78 18 7265736f757263655f6c696d69745f6f7665727269646573 f6";

// The names every "unknown variant" message of the operation lists.
const std::string OPERATION_NAMES =
    "one of `Filter`, `Map`, `Transform`, `Aggregate`, `Fold`, `Merge`, `Flow`, `Order`, `Sort`, `Exchange`, "
    "`Join`, `Window`, `Limit`, `Distinct`, `PartitionedLimit`, `Project`, `SetOp`, `HttpFetch`";

// A default payload of each record, as hex.
template <class T>
std::string payload() {
    // The spaces on both sides let the hex be joined directly to other fragments.
    return " " + written(T{}) + " ";
}

const std::string F = payload<FilterStage>();
const std::string T_ = payload<TransformStage>();
const std::string M = payload<MergeStage>();
const std::string L = payload<LimitStage>();

// The wire stage holds three stage payloads at once, which a `PipelineStage` read would refuse.
// Its 17 fields give the valid indexes 0 to 16, which the stage entry cases below rely on.
TEST(DataflowRecords, ConformToTheSharedRules) {
    WireStage wire;
    wire.stage_label = "s";
    wire.filter = FilterStage{};
    wire.flow = FlowStage{MergeStage{}};
    wire.http_fetch = HttpFetchStage{};
    check_conformance(ConformanceCase<WireStage>{"struct WireStage", wire, 17});
    Dataflow d = large_dataflow(14);
    check_conformance(ConformanceCase<Dataflow>{"struct Dataflow", d, 8});
}

// One row per stage kind, and the older forms: the written name and index, the read
// index, the flat key, the older operation name and flat key, and the payload's
// expected text.
TEST(DataflowRecords, EveryStageKindThroughItsCarriers) {
    struct Row {
        const char* name;
        std::size_t index;
        // Kept apart from `index` because a read by number also counts the older merge form.
        std::size_t read_index;
        const char* key;
        const char* older;      // older operation name, or ""
        const char* older_key;  // older flat key, or ""
        const char* expected;
        std::string payload;
    };
    // Read indexes run 0 to 3 and then 5 to 14, as 4 belongs to `Flow`. A new stage kind needs a
    // row here. An empty `older` means the kind has no earlier name.
    const Row rows[] = {
        {"Filter", Op::Filter, 0, "filter", "", "", "struct FilterStage", F},
        {"Transform", Op::Transform, 1, "transform", "Map", "map", "struct TransformStage", T_},
        {"Aggregate", Op::Aggregate, 2, "aggregate", "Fold", "fold", "struct FoldStage", payload<FoldStage>()},
        {"Merge", Op::Merge, 3, "merge", "", "", "struct MergeStage", M},
        {"Sort", Op::Sort, 5, "sort", "Order", "order", "struct OrderStage", payload<OrderStage>()},
        {"Exchange", Op::Exchange, 6, "exchange", "", "", "struct ExchangeStage", payload<ExchangeStage>()},
        {"Join", Op::Join, 7, "join", "", "", "struct JoinStage", payload<JoinStage>()},
        {"Window", Op::Window, 8, "window", "", "", "struct WindowStage", payload<WindowStage>()},
        {"Limit", Op::Limit, 9, "limit", "", "", "struct LimitStage", L},
        {"Distinct", Op::Distinct, 10, "distinct", "", "", "struct DistinctStage", payload<DistinctStage>()},
        {"PartitionedLimit", Op::PartitionedLimit, 11, "partitioned_limit", "", "", "struct PartitionedLimitStage",
         payload<PartitionedLimitStage>()},
        {"Project", Op::Project, 12, "project", "", "", "struct ProjectStage", payload<ProjectStage>()},
        {"SetOp", Op::SetOp, 13, "set_op", "", "", "struct SetOpStage", payload<SetOpStage>()},
        {"HttpFetch", Op::HttpFetch, 14, "http_fetch", "", "", "struct HttpFetchStage", payload<HttpFetchStage>()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // This one-entry map under the current name is both an input and the golden for writing.
        const std::string map = "a1" + t(row.name) + row.payload;
        const Op op = read<Op>(map.c_str());
        EXPECT_EQ(op.index(), row.index);
        EXPECT_EQ(written(op), golden(map));
        // A read index can be placed as a raw byte because it is below 24, where CBOR stores an
        // unsigned integer in the header itself.
        const std::string by_index =
            "82 " + schema_base::testing::to_hex({static_cast<std::uint8_t>(row.read_index)}) + row.payload;
        EXPECT_EQ(read<Op>(by_index.c_str()), op);

        const PipelineStage expected{"s", op};
        // The form that is written: the label, then the operation map under `stage`. The flat form
        // on the next line puts the payload straight under the stage's own key and is only read.
        const std::string written_stage = "a2" + t("stage_label") + t("s") + t("stage") + map;
        const std::string flat = "a2" + t("stage_label") + t("s") + t(row.key) + row.payload;
        EXPECT_EQ(read<PipelineStage>(flat.c_str()), expected);
        EXPECT_EQ(written(expected), golden(written_stage));
        EXPECT_EQ(read<PipelineStage>(written_stage.c_str()), expected);
        // Skips rows without an earlier name. Where there is one, the older name and key must give
        // the very same value as the current ones, so nothing later can tell which was used.
        if (*row.older) {
            EXPECT_EQ(read<Op>(("a1" + t(row.older) + row.payload).c_str()), op);
            EXPECT_EQ(read<PipelineStage>(("a2" + t("stage_label") + t("s") + t(row.older_key) + row.payload).c_str()),
                      expected);
        }
        // A null payload fails as the record's own; a null under a flat key is no stage.
        EXPECT_EQ(read_error<Op>(("a1" + t(row.name) + "f6").c_str()),
                  std::string("invalid type: null, expected ") + row.expected);
        // Under a flat key, null means that this kind is not set, so the result is an empty stage
        // and not an error.
        EXPECT_EQ(read<PipelineStage>(("a1" + t(row.key) + "f6").c_str()), PipelineStage{});
        // The offset is the end of the input: one byte for the array header, one for the text
        // header, then the name. For `Filter` that makes 8.
        EXPECT_EQ(read_error<Op>(("81" + t(row.name)).c_str()),
                  "array too short at offset " + std::to_string(2 + std::string_view(row.name).size()));
        // A bare name carries no payload, and every operation needs one.
        EXPECT_EQ(read_error<Op>(t(row.name).c_str()), "invalid type: unit variant, expected newtype variant");
    }

    // The older merge form: a union around the merge stage, at read index 4.
    const Op merge = read<Op>(("a1" + t("Merge") + M).c_str());
    // The older payload is itself a one-entry union, `Merge` around the merge record, so it has
    // one more layer than the current form.
    const std::string flow = "a1" + t("Merge") + M;
    EXPECT_EQ(read<Op>(("a1" + t("Flow") + flow).c_str()), merge);
    EXPECT_EQ(read<Op>(("82 04" + flow).c_str()), merge);
    // Guards the numbering after the older form: 5 must still be Sort, not shifted down because
    // `Flow` turns into Merge.
    EXPECT_EQ(read<Op>(("82 05" + payload<OrderStage>()).c_str()).index(), Op::Sort);
    // Reading removes the extra layer, so writing the result gives the plain merge form.
    EXPECT_EQ(written(read<Op>(("a1" + t("Flow") + flow).c_str())), golden("a1" + t("Merge") + M));
    EXPECT_EQ(read<PipelineStage>(("a1" + t("flow") + flow).c_str()), (PipelineStage{"", merge}));
    // Null meets the inner union here and not a record, so the message asks for a variant
    // identifier. A bare merge record on the next line fails for the same reason.
    EXPECT_EQ(read_error<Op>(("a1" + t("Flow") + "f6").c_str()), "invalid type: null, expected variant identifier");
    EXPECT_EQ(read_error<Op>(("a1" + t("Flow") + M).c_str()), "invalid type: map, expected variant identifier");
    EXPECT_EQ(read_error<Op>(("81" + t("Flow")).c_str()), "array too short at offset 6");
    EXPECT_EQ(read_error<Op>(t("Flow").c_str()), "invalid type: unit variant, expected newtype variant");
}

TEST(DataflowRecords, OperationUnionForms) {
    const Op filter = read<Op>(("a1" + t("Filter") + F).c_str());
    const std::string FILTER = t("Filter");
    // A union is accepted as a definite map of exactly one entry or as an array of two, definite
    // or not. The variant may be given by name, by the same bytes as a byte string, or by index up
    // to 14. Empty, two-entry, indefinite and tagged maps all fail with the same message. Names
    // are case-sensitive, so `filter` is unknown here although it is a valid flat key of a stage.
    // For three elements, the expected offset is the length of everything before the extra 00.
    check_reads<Op>({
        {"82" + FILTER + F, filter},
        {"9f" + FILTER + F + "ff", filter},
        {"82 00" + F, filter},
        {"a1 00" + F, filter},
        {"a1 46 46696c746572" + F, filter},
        {"a1 0e" + payload<HttpFetchStage>(), Op{std::in_place_index<Op::HttpFetch>, HttpFetchStage{}}},
        {"82 0f" + F, std::nullopt, "invalid value: integer `15`, expected variant index 0 <= i < 15"},
        {"a1" + t("filter") + F, std::nullopt, "unknown variant `filter`, expected " + OPERATION_NAMES},
        {"a0", std::nullopt, "invalid type: map, expected variant identifier"},
        {"a2" + FILTER + F + t("Sort") + payload<OrderStage>(), std::nullopt,
         "invalid type: map, expected variant identifier"},
        {"bf" + FILTER + F + "ff", std::nullopt, "invalid type: map, expected variant identifier"},
        {"c1 a1" + FILTER + F, std::nullopt, "invalid type: map, expected variant identifier"},
        {"83" + FILTER + F + "00", std::nullopt,
         "trailing data at offset " + std::to_string(hex("83" + FILTER + F).size())},
        {"80", std::nullopt, "array too short at offset 1"},
        {"81" + FILTER, std::nullopt, "array too short at offset 8"},
        {FILTER, std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {"00", std::nullopt, "invalid type: unit variant, expected newtype variant"},
        {"f7", std::nullopt, "invalid type: null, expected variant identifier"},
        {"20", std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
    });
}

// The stage entry departs from the other records: a key repeated verbatim keeps its later
// value, undefined is null, tags are dropped, keys meet the readers in canonical order,
// and failures of the second reading are messages counted in the re-written stage.
TEST(DataflowRecords, StageEntryReadsThroughAGenericValue) {
    const Op filter = read<Op>(("a1" + t("Filter") + F).c_str());
    // Differs from the default filter in one flag, so a repeated key shows which of its two values
    // was kept.
    FilterStage out_of_band;
    out_of_band.predicate_out_of_band = true;
    const std::string OOB = " " + written(out_of_band) + " ";
    const Op transform = read<Op>(("a1" + t("Transform") + T_).c_str());
    const std::string LABEL = t("stage_label");
    // True and then false for the same field: the later false wins, which equals the default
    // filter.
    const std::string inner_repeat = "a2" + t("predicate_out_of_band") + "f5" + t("predicate_out_of_band") + "f4";
    // Only a key with identical encoding is merged by the first reading. Index 2, or a byte
    // string, beside the text `filter` remains a second key and ends as a duplicate field. `map`
    // and `transform` share one field, so together they are a duplicate even when `map` is null.
    // `merge` and `flow` are separate fields, so together they count as two stages. In canonical
    // order `map` precedes `transform`, so its 5 is read first and gives a type error, though it
    // came second in the input. Index 17 and `Filter` are unknown and ignored.
    check_reads<PipelineStage>({
        {"a0", PipelineStage{}},
        {"80", PipelineStage{}},
        {"a2" + LABEL + t("s1") + t("filter") + F, PipelineStage{"s1", filter}},
        {"a2" + t("stage") + "f6" + t("filter") + F, PipelineStage{"", filter}},
        {"a2" + t("filter") + F + t("limit") + L, std::nullopt, "PipelineStage contains more than one stage variant"},
        {"a2" + t("stage") + "a1" + t("Filter") + F + t("filter") + F, std::nullopt,
         "PipelineStage contains more than one stage variant"},
        {"a2" + t("merge") + M + t("flow") + "a1" + t("Merge") + M, std::nullopt,
         "PipelineStage contains more than one stage variant"},
        {"a2" + t("map") + T_ + t("transform") + T_, std::nullopt, "duplicate field `transform`"},
        {"a2" + t("transform") + T_ + t("map") + T_, std::nullopt, "duplicate field `transform`"},
        {"a2" + t("map") + "f6" + t("transform") + T_, std::nullopt, "duplicate field `transform`"},
        {"a2" + t("transform") + T_ + t("map") + "05", std::nullopt,
         "invalid type: integer `5`, expected struct TransformStage"},
        {"a1" + t("map") + T_, PipelineStage{"", transform}},
        {"a2" + t("filter") + F + t("filter") + OOB, PipelineStage{"", Op{std::in_place_index<Op::Filter>, out_of_band}}},
        {"a1" + t("filter") + inner_repeat, PipelineStage{"", filter}},
        {"a2 02" + F + t("filter") + F, std::nullopt, "duplicate field `filter`"},
        {"a2 46 66696c746572" + F + t("filter") + F, std::nullopt, "duplicate field `filter`"},
        {"a3 11" + F + t("Filter") + F + LABEL + t("x"), PipelineStage{"x", std::nullopt}},
        {"a1" + t("filter") + "f7", PipelineStage{}},
        {"a1" + LABEL + "f6", std::nullopt, "invalid type: null, expected a string"},
        {"a2 00" + t("x") + " 02" + F, PipelineStage{"x", filter}},
        {"82" + t("x") + "a1" + t("Filter") + F, PipelineStage{"x", filter}},
        {"92 60 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 00", std::nullopt, "trailing data at offset 18"},
        {"c1 a1 c2" + t("filter") + "c3" + F, PipelineStage{"", filter}},
        {t("x"), std::nullopt, "invalid type: string \"x\", expected struct WireStage"},
        {"05", std::nullopt, "invalid type: integer `5`, expected struct WireStage"},
        {"f6", std::nullopt, "invalid type: null, expected struct WireStage"},
        {"a1" + t("stage") + "20", std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
    });
    // An empty stage still writes both entries, with null for the operation. None of the flat keys
    // appear.
    EXPECT_EQ(written(PipelineStage{}), golden("a2 6b 73746167655f6c6162656c 60 65 7374616765 f6"));
}

TEST(DataflowRecords, DataflowFixedMapAndItsReads) {
    Dataflow negative;
    negative.limit = -1;
    negative.offset = 24;
    negative.stream_mode = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(written(Dataflow{}), golden(DEFAULT_DATAFLOW));
    // One byte of header plus entries of 8, 7, 8, 8, 6, 13, 15 and 27 bytes.
    EXPECT_EQ(schema_base::to_cbor(Dataflow{})->size(), 93u);
    const std::string bytes = written(negative);
    // The search includes the key, so the number cannot match by chance under another field.
    EXPECT_NE(bytes.find(golden("65 6c696d6974 20")), std::string::npos);
    EXPECT_NE(bytes.find(golden("66 6f6666736574 18 18")), std::string::npos);
    EXPECT_NE(bytes.find(golden("6b 73747265616d5f6d6f6465 3a 7f ff ff ff")), std::string::npos);

    Dataflow limited;
    limited.limit = 5;
    limited.offset = 7;
    // Limit and offset accept null, while the two lists and the stream mode do not. Field names
    // also match as byte strings, but `Stages` and index 8 are skipped. The integer
    // 9223372036854775808 is 2^63, one past the largest i64. Eight fields fill offsets 1 to 8 of
    // an array, so a ninth element is trailing at 9. In the last case the ff is byte 22 of the
    // whole document and the error gives 23, so a first-reading failure is placed from the
    // document's start and not from the stage's.
    check_reads<Dataflow>({
        {"a0", Dataflow{}},
        {"80", Dataflow{}},
        {DEFAULT_DATAFLOW, Dataflow{}},
        {"83 80 05 07", limited},
        {"a2 01 05 02 07", limited},
        {"a2 45 6c696d6974 05 46 6f6666736574 07", limited},
        {"a2 08 a1 61 61 80" + t("Stages") + "05", Dataflow{}},
        {"a1" + t("limit") + "f6", Dataflow{}},
        {"a1" + t("stages") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + t("param_overlay") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + t("stream_mode") + "f6", std::nullopt, "invalid type: null, expected i32"},
        {"a2" + t("offset") + "f6" + t("offset") + "f6", std::nullopt, "duplicate field `offset`"},
        {"a2" + t("limit") + "f6" + t("limit") + "05", std::nullopt, "duplicate field `limit`"},
        {"a1 01 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"89 80 f6 f6 f6 f6 00 80 f6 00", std::nullopt, "trailing data at offset 9"},
        {"", std::nullopt, "EOF while parsing a value"},
        {"a0 00", std::nullopt, "trailing data at offset 2"},
        {"f5", std::nullopt, "invalid type: boolean `true`, expected struct Dataflow"},
        // A stage's second-reading failure is a message; a first-reading one keeps its place.
        {"a1" + t("stages") + "81 a1" + t("stage_label") + "f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1" + t("stages") + "81 a1" + t("stage_label") + "ff", std::nullopt, "unexpected code at offset 23"},
    });
}

TEST(DataflowRecords, TheLibraryRootTableStartsWithDataflow) {
    // Adding a root changes this count, and the checks below depend on Dataflow staying at entry
    // 0, as both calls hand it the address of a Dataflow.
    ASSERT_EQ(CBOR_CODEC_ROOTS.size(), 2u);
    const Dataflow d = large_dataflow(28);
    const auto bytes = CBOR_CODEC_ROOTS[0].to_cbor(&d);
    ASSERT_TRUE(bytes);
    Dataflow back;
    ASSERT_TRUE(CBOR_CODEC_ROOTS[0].from_cbor(*bytes, &back));
    EXPECT_EQ(back, d);
}

TEST(DataflowRecords, TheBenchmarkDocumentRoundTrips) {
    const Dataflow d = large_dataflow(300);
    const auto bytes = schema_base::to_cbor(d);
    ASSERT_TRUE(bytes) << bytes.error().display();
    const auto back = schema_base::from_cbor<Dataflow>(*bytes);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, d);
    // Comparing the second encoding byte for byte also catches differences in form that value
    // equality would not see.
    EXPECT_EQ(*schema_base::to_cbor(*back), *bytes);
}

// The first reading counts a stage's nesting from the document root: dataflow map, stage
// list, stage map, operation map, project map, expression map, then the tree.
TEST(DataflowRecords, AStageCountsItsNestingFromTheRoot) {
    // Wraps the expression in `n` Not layers, each adding one level of nesting. The new node is
    // built from the current `e` before being assigned back to it, so every pass encloses the tree
    // made so far.
    const auto nots = [](int n) {
        scalar::ScalarExpr e;  // an empty column list: two levels
        for (int i = 0; i < n; ++i) e = scalar::ScalarExpr{std::in_place_index<scalar::ScalarExpr::Not>, e};
        return e;
    };
    ProjectStage p;
    p.expression = ColumnExpression{};
    // Exactly as deep as a read allows. The 6 are the containers from the dataflow map down to the
    // expression map, and the 2 are the innermost column's map and list.
    p.expression->scalar = nots(119);  // 6 + 119 + 2 = 127 levels
    Dataflow d;
    d.stages = {PipelineStage{"deep", Op{std::in_place_index<Op::Project>, p}}};
    const auto bytes = schema_base::to_cbor(d);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(schema_base::from_cbor<Dataflow>(*bytes).value(), d);

    // A tag in front of the root takes one more level: the innermost column list fails,
    // at its place in the caller's input.
    auto tagged = hex("c1");
    // The document itself is unchanged, so the failure comes only from the tag's extra level,
    // which makes 128.
    tagged.insert(tagged.end(), bytes->begin(), bytes->end());
    // The innermost expression as bytes: a one-entry map from `Column` to an empty list.
    const auto column = hex("a1 66 436f6c756d6e 80");
    // Searches the tagged copy, so the position already includes the tag byte.
    const auto at = std::search(tagged.begin(), tagged.end(), column.begin(), column.end()) - tagged.begin();
    // The list header 80 is the last of the nine matched bytes, and the error points just behind
    // it, hence the added size.
    EXPECT_EQ(schema_base::from_cbor<Dataflow>(tagged).error().display(),
              "recursion limit exceeded at offset " + std::to_string(at + column.size()));
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
