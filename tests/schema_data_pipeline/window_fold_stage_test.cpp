// Window and fold stages with their watermark, order columns, analytic functions,
// frames and fold columns: every member written (absent optionals as null), absent and
// present-with-zeros kept apart, signed codes and 64-bit offsets in their shortest heads.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/fold_stage.hpp"
#include "schema_data_pipeline/support/written.hpp"
#include "schema_data_pipeline/window_stage.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// The K_ pieces are string literals holding a key with its text head. Adjacent literals join at
// compile time, so spaces between pieces must be inside the quotes or supplied by the case;
// golden() then normalises the spacing.
#define K_UNARY_FLOW "6a 756e6172795f666c6f77"
#define K_KIND "64 6b696e64"
#define K_REDUCE_FUNCTION "6f 7265647563655f66756e6374696f6e"
// Stops right after the size_ms key, so that a case can put its own size value between this and
// the tail. The head ab announces 11 entries, which must match the keys in both halves together.
#define WINDOW_STAGE_HEAD \
    "ab " K_UNARY_FLOW " f6 " K_KIND " 00 71 6576656e745f74696d655f636f6c756d6e 60 67 73697a655f6d73"
#define WINDOW_STAGE_TAIL                                                                                    \
    " 68 736c6964655f6d73 00 66 6761705f6d73 00 73 616c6c6f7765645f6c6174656e6573735f6d73 00"                 \
    " 72 77617465726d61726b5f7374726174656779 f6 74 706172746974696f6e5f62795f636f6c756d6e73 80"              \
    " 68 6f726465725f6279 80 72 616e616c797469635f66756e6374696f6e73 80"
// Holds the first three members exactly as lag() sets them. Changing the code or either name in
// one place breaks the goldens unless the other follows.
#define ANALYTIC_HEAD "a5 " K_KIND " 02 6c 696e7075745f636f6c756d6e 61 76 6d 6f75747075745f636f6c756d6e 66 765f70726576"
#define K_OFFSET "66 6f6666736574"
#define K_FRAME "65 6672616d65"
#define WINDOW_FRAME_DEFAULT \
    "a5 65 7374617274 00 6c 73746172745f6f6666736574 00 63 656e64 00 6a 656e645f6f6666736574 00 64 6d6f6465 00"

// The first edge is present with default members and the second is absent, so both states occur in
// one flow.
const UnaryFlow WINDOW_FLOW{StageEdge{}, std::nullopt};

// Only the offset varies and the frame is absent, so goldens built on this differ just in the
// bytes of the offset.
AnalyticFunction lag(std::int64_t offset) { return AnalyticFunction{2, "v", "v_prev", offset, std::nullopt}; }

WindowStage full_window() {
    // The shift is done on a 64-bit one, since shifting a plain int by 32 is undefined. The
    // result, 4294967296, is the first size that does not fit 32 unsigned bits. The watermark is
    // present with zeros, which a reader must keep apart from an absent one.
    return WindowStage{WINDOW_FLOW, -1, "ts", std::int64_t{1} << 32, 500, 0, -7, WatermarkStrategy{},
                       {"a", "b"}, {WindowOrderColumn{"ts", true, false}, WindowOrderColumn{}},
                       {lag(-1), AnalyticFunction{1, "x", "y", 3, WindowFrame{1, -3, 2, 0, 1}}}};
}

FoldStage full_fold() {
    // The first function is present and the second absent, so mixing up the two breaks equality.
    // The three fold columns are one filled, one default and one with only its output name, in an
    // order that must survive.
    return FoldStage{Function{}, std::nullopt, WINDOW_FLOW, RowColumnProjection{{Projection{}}, {}},
                     {FoldColumn{Function{}, "in", "out"}, FoldColumn{}, FoldColumn{std::nullopt, "", "n"}}};
}

// The last argument is the member count and equals the number in the map head of that type's
// golden: 11 for ab, 5 for a5, 3 for a3, 2 for a2. A new member means changing the count, the
// golden and the offsets of the trailing-data cases.
TEST(WindowAndFoldStages, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<WindowStage>{"struct WindowStage", full_window(), 11});
    check_conformance(ConformanceCase<WatermarkStrategy>{"struct WatermarkStrategy", WatermarkStrategy{1, 250}, 2});
    check_conformance(
        ConformanceCase<WindowOrderColumn>{"struct WindowOrderColumn", WindowOrderColumn{"ts", true, true}, 3});
    check_conformance(ConformanceCase<AnalyticFunction>{
        "struct AnalyticFunction", AnalyticFunction{-5, "a", "b", 9, WindowFrame{}}, 5});
    check_conformance(ConformanceCase<WindowFrame>{"struct WindowFrame", WindowFrame{1, -3, -2, 1, 4}, 5});
    check_conformance(ConformanceCase<FoldStage>{"struct FoldStage", full_fold(), 5});
    check_conformance(ConformanceCase<FoldColumn>{"struct FoldColumn", FoldColumn{Function{}, "in", "out"}, 3});
}

TEST(WindowAndFoldStages, WriteEveryMemberWithAbsentOptionalsAsNull) {
    // The last number is the length of the golden itself, so it catches a slip in the hex
    // independently of the writer. The sizes can be checked against each other: a window size of
    // 2^32 replaces one byte with nine, taking 158 to 166, and a default frame of 45 bytes
    // replaces a one-byte null, taking 58 to 102. A delay of 250 is above 23, the largest value
    // that fits in the head, and so costs one byte more than zero.
    check_goldens({
        {"default window stage", written(WindowStage{}), WINDOW_STAGE_HEAD " 00" WINDOW_STAGE_TAIL, 158},
        {"a size of 2^32",
         written(with<WindowStage>([](WindowStage& w) { w.size_ms = std::int64_t{1} << 32; })),
         WINDOW_STAGE_HEAD " 1b 00 00 00 01 00 00 00 00" WINDOW_STAGE_TAIL, 166},
        {"default watermark", written(WatermarkStrategy{}), "a2 " K_KIND " 00 70 626f756e6465645f64656c61795f6d73 00",
         25},
        {"watermark 1, 250", written(WatermarkStrategy{1, 250}),
         "a2 " K_KIND " 01 70 626f756e6465645f64656c61795f6d73 18 fa", 26},
        {"order column ts descending", written(WindowOrderColumn{"ts", true, false}),
         "a3 66 636f6c756d6e 62 7473 6a 64657363656e64696e67 f5 6b 6e756c6c735f6669727374 f4", 36},
        {"lag by one without a frame", written(lag(-1)), ANALYTIC_HEAD " " K_OFFSET " 20 " K_FRAME " f6", 58},
        {"an offset of 2^32", written(lag(std::int64_t{1} << 32)),
         ANALYTIC_HEAD " " K_OFFSET " 1b 00 00 00 01 00 00 00 00 " K_FRAME " f6", 66},
        {"an offset of -2^63", written(lag(std::numeric_limits<std::int64_t>::min())),
         ANALYTIC_HEAD " " K_OFFSET " 3b 7f ff ff ff ff ff ff ff " K_FRAME " f6", 66},
        {"a default frame is written, not null", written(AnalyticFunction{2, "v", "v_prev", 0, WindowFrame{}}),
         ANALYTIC_HEAD " " K_OFFSET " 00 " K_FRAME " " WINDOW_FRAME_DEFAULT, 102},
        {"default frame", written(WindowFrame{}), WINDOW_FRAME_DEFAULT, 45},
        {"default fold stage", written(FoldStage{}),
         "a5 73 616363756d756c6174655f66756e6374696f6e f6 " K_REDUCE_FUNCTION " f6 " K_UNARY_FLOW
         " f6 70 67726f75705f62795f636f6c756d6e73 f6 6a 61676772656761746573 80",
         81},
        {"default fold column", written(FoldColumn{}),
         "a3 " K_REDUCE_FUNCTION " f6 6c 696e7075745f636f6c756d6e 60 6c 6f75747075745f616c696173 60", 46},
    });
    // Three fold columns, in order.
    EXPECT_NE(written(full_fold()).find(golden("6a 61676772656761746573 83 a3")), std::string::npos);
}

TEST(WindowAndFoldStages, ReadKeysArraysAndRanges) {
    // Keys run from 0 to 10, so 11 is unknown and is skipped together with its nested value. A key
    // may also arrive as a byte string, as order_by does here. In the twelve-item array the eleven
    // members take one byte each after the head, so the extra item is at offset 12. A position and
    // a name for the same field clash, as 5 and gap_ms do, even if the first value was null.
    check_reads<WindowStage>({
        {"bf ff", WindowStage{}},
        {"a2 48 6f726465725f6279 81 a0 0b a1 00 80", with<WindowStage>([](WindowStage& w) {
             // The empty map inside the list counts as an element, so one default column is
             // expected and not an empty list.
             w.order_by = {WindowOrderColumn{}};
         })},
        {"a2 09 80 66 77696e646f77 a0", WindowStage{}},
        {"a1 07 a0", with<WindowStage>([](WindowStage& w) { w.watermark_strategy = WatermarkStrategy{}; })},
        {"8c f6 00 60 00 00 00 00 f6 80 80 80 00", std::nullopt, "trailing data at offset 12"},
        {"a2 05 00 66 6761705f6d73 00", std::nullopt, "duplicate field `gap_ms`"},
        {"a2 07 f6 72 77617465726d61726b5f7374726174656779 a0", std::nullopt,
         "duplicate field `watermark_strategy`"},
        {"a2 67 73697a655f6d73 00 03 00", std::nullopt, "duplicate field `size_ms`"},
        {"a1 07 f7", std::nullopt, "invalid type: null, expected struct WatermarkStrategy"},
        {"a1 00 c6 f6", std::nullopt, "invalid type: null, expected struct UnaryFlow"},
        {"a1 01 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
    });
    // Shows the two treatments of surplus input side by side: an unknown key 2 in a map is
    // ignored, but a third item in an array is an error.
    check_reads<WatermarkStrategy>({
        {"a2 01 18 fa 02 a0", WatermarkStrategy{0, 250}},
        {"83 01 02 03", std::nullopt, "trailing data at offset 3"},
    });
    // A short array leaves the last member at its default, and a byte string holding valid text is
    // accepted as a string. The integer 1 is not taken as true.
    check_reads<WindowOrderColumn>({
        {"82 61 78 f5", WindowOrderColumn{"x", true, false}},
        {"a1 00 42 7473", WindowOrderColumn{"ts", false, false}},
        {"a1 01 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
    });
    // The surplus item sits at offset 8, not 6, because the two one-letter strings take two bytes
    // each. The offset is tested one step beyond both ends of the 64-bit range, and an undefined
    // frame is refused where a plain null would mean absent.
    check_reads<AnalyticFunction>({
        {"85 01 61 61 61 62 02 f6", AnalyticFunction{1, "a", "b", 2, std::nullopt}},
        {"86 01 61 61 61 62 02 f6 00", std::nullopt, "trailing data at offset 8"},
        {"a2 64 4b696e64 01 05 a0", AnalyticFunction{}},
        {"a2 04 f6 " K_FRAME " a0", std::nullopt, "duplicate field `frame`"},
        {"a1 00 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 03 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a1 03 3b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid type: integer `-9223372036854775809` as i128, expected i64"},
        {"a1 04 f7", std::nullopt, "invalid type: null, expected struct WindowFrame"},
    });
    // The start code and its offset have different widths: 2147483648 is accepted at key 1, a
    // 64-bit member, and refused at key 0, a 32-bit one. In the three-item array, 22 stands for
    // -3, since the stored argument is -1 - n. Upper-case START is an unknown name, so start stays
    // 0.
    check_reads<WindowFrame>({
        {"a1 64 6d6f6465 02", WindowFrame{0, 0, 0, 0, 2}},
        {"83 01 22 02", WindowFrame{1, -3, 2, 0, 0}},
        {"a3 03 05 05 a0 65 5354415254 01", WindowFrame{0, 0, 0, 5, 0}},
        {"a1 01 1a 80 00 00 00", WindowFrame{0, 2147483648, 0, 0, 0}},
        {"a1 00 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 04 f6", std::nullopt, "invalid type: null, expected i32"},
    });
    // Map keys may come in any order, as 4 before 0 shows. A name that differs from aggregates by
    // one letter is skipped with its value. Null is allowed for the optional members but not for
    // the list or for an element of it, and the errors tell the two apart: one expects a sequence,
    // the other a FoldColumn.
    check_reads<FoldStage>({
        {"a2 04 80 00 f6", FoldStage{}},
        {"a2 05 a1 61 78 a0 69 616767726567617465 82 a0 80", FoldStage{}},
        {"82 f6 f6", FoldStage{}},
        {"86 f6 f6 f6 f6 80 00", std::nullopt, "trailing data at offset 6"},
        {"a2 6a 61676772656761746573 80 6a 61676772656761746573 80", std::nullopt, "duplicate field `aggregates`"},
        {"a2 03 f6 70 67726f75705f62795f636f6c756d6e73 f6", std::nullopt, "duplicate field `group_by_columns`"},
        {"a1 04 81 f6", std::nullopt, "invalid type: null, expected struct FoldColumn"},
        {"a1 00 f7", std::nullopt, "invalid type: null, expected struct Function"},
        {"a1 03 f7", std::nullopt, "invalid type: null, expected struct RowColumnProjection"},
        {"a1 04 f6", std::nullopt, "invalid type: null, expected a sequence"},
    });
    // Byte strings pass as text only if they are valid UTF-8: 69 6e reads as "in", while a lone ff
    // is refused.
    check_reads<FoldColumn>({
        {"a1 01 42 696e", FoldColumn{std::nullopt, "in", ""}},
        {"a1 02 05", std::nullopt, "invalid type: integer `5`, expected a string"},
        {"a1 02 41 ff", std::nullopt, "invalid value: byte array, expected a string"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
