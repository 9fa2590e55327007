// Project stage records: the strict Bayesian score, the counted column expression with
// its three nested values, and the fixed project stage.

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/project_stage.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::text_hex;
using namespace testing;

// The entries stand without a map head, so the same text serves after `a8` and, with one extra
// entry behind it, after `a9`. Their order is that of the field indexes 0 to 7.
constexpr const char* EMPTY_SCORE_ENTRIES =
    " 6c 76616c75655f636f6c756d6e 60"
    " 6c 636f756e745f636f6c756d6e 60"
    " 6d 7765696768745f636f6c756d6e 60"
    " 6a 7363616c655f62697473 00"
    " 6a 7072696f725f62697473 00"
    " 70 7072696f725f636f756e745f62697473 00"
    " 73 64656661756c745f7765696768745f62697473 00"
    " 67 77656967687473 a0";

// These twelve entries are written even at their defaults, `udf` as null. Each use adds the head:
// `ac` for these alone, `ad` with a score or a tree behind them, `ae` with both.
constexpr const char* DEFAULT_EXPRESSION_ENTRIES =
    " 64 6b696e64 00"
    " 6a 636f6c756d6e5f726566 60"
    " 67 6c69745f693634 00"
    " 6f 6c69745f646f75626c655f62697473 00"
    " 6a 6c69745f737472696e67 60"
    " 68 6c69745f626f6f6c f4"
    " 69 62696e6172795f6f70 00"
    " 72 62696e6172795f6c6566745f636f6c756d6e 60"
    " 73 62696e6172795f72696768745f636f6c756d6e 60"
    " 71 636173745f696e7075745f636f6c756d6e 60"
    " 6b 636173745f746172676574 00"
    " 63 756466 f6";

// Absent `unary_flow` and `expression` are written as null, so they still count towards the six
// entries of `a6`.
constexpr const char* DEFAULT_PROJECT =
    "a6"
    " 6a 756e6172795f666c6f77 f6"
    " 64 6b696e64 00"
    " 67 636f6c756d6e73 80"
    " 6b 72656e616d655f66726f6d 60"
    " 6d 6f75747075745f636f6c756d6e 60"
    " 6a 65787072657373696f6e f6";

const std::string SCORE_KEY = "6e 626179657369616e5f73636f7265";
const std::string SCALAR_KEY = "66 7363616c6172";
const std::string SCORE_NAMES =
    "expected one of `value_column`, `count_column`, `weight_column`, `scale_bits`, `prior_bits`, "
    "`prior_count_bits`, `default_weight_bits`, `weights`";

// Floating-point settings are carried as the bit pattern of a double in an unsigned integer, so no
// rounding can occur on the way. The weights are given out of key order, and 1ull << 63 is one
// above the largest signed 64-bit value, so a signed path through writer or reader would not
// preserve it.
BayesianScore score() {
    return BayesianScore{"rating", "votes", "weight", std::bit_cast<std::uint64_t>(10.0),
                         std::bit_cast<std::uint64_t>(3.5), std::bit_cast<std::uint64_t>(25.0),
                         std::bit_cast<std::uint64_t>(1.0), {{"b", 2}, {"a", 1}, {"verified", 1ull << 63}}};
}

// Builds Round(Cast(t.a + 1 as Float64), 1), which nests function, cast, binary, column and
// literal nodes in one value. `std::in_place_index` picks the union's alternative by position, so
// no conversion between alternatives can choose another one.
scalar::ScalarExpr scalar_tree() {
    using namespace scalar;
    const ScalarExpr a{std::in_place_index<ScalarExpr::Column>, std::vector<std::string>{"t", "a"}};
    const ScalarExpr one{std::in_place_index<ScalarExpr::Literal>,
                         ScalarLiteral{std::in_place_index<ScalarLiteral::Int64>, std::int64_t{1}}};
    const ScalarExpr sum{std::in_place_index<ScalarExpr::Binary>, BinaryExpr{BinaryOperator::BinaryAdd, a, one}};
    const ScalarExpr cast{std::in_place_index<ScalarExpr::Cast>, CastExpr{sum, CastType::CastFloat64}};
    return ScalarExpr{std::in_place_index<ScalarExpr::Function>, FunctionExpr{ScalarFunction::Round, {cast, one}}};
}

// Sets each field away from its default, including the score and the tree, so a field lost on the
// way shows as inequality. -0.0 equals 0.0 as a double, but its bits are 1ull << 63 and not zero,
// so it stays distinct here.
ColumnExpression full_expression() {
    ColumnExpression e;
    e.kind = 7;
    e.column_ref = "c";
    e.lit_i64 = -1;
    e.lit_double_bits = std::bit_cast<std::uint64_t>(-0.0);
    e.lit_string = "s";
    e.lit_bool = true;
    e.binary_op = 6;
    e.binary_left_column = "l";
    e.binary_right_column = "r";
    e.cast_input_column = "i";
    e.cast_target = 10;
    Function f;
    f.builtin_function = 3;
    f.udf_artifact_hash = "h";
    e.udf = f;
    e.bayesian_score = score();
    e.scalar = scalar_tree();
    return e;
}

ColumnExpression with_scalar(scalar::ScalarExpr e) {
    ColumnExpression c;
    c.scalar = std::move(e);
    return c;
}

ProjectStage with_expression(ColumnExpression e) {
    ProjectStage p;
    p.expression = std::move(e);
    return p;
}

ProjectStage full_project() {
    ProjectStage p;
    p.unary_flow = UnaryFlow{StageEdge{}, std::nullopt};
    p.kind = 2;
    p.columns = {"a", "b"};
    p.rename_from = "x";
    p.output_column = "y";
    p.expression = full_expression();
    return p;
}

TEST(ProjectStageRecords, ConformToTheSharedRules) {
    // The numbers are the field counts. The two extra flags are given only for the score, the one
    // record of the three that refuses unknown keys and does not fill in missing fields.
    check_conformance(ConformanceCase<BayesianScore>{"struct BayesianScore", score(), 8, true, false});
    check_conformance(ConformanceCase<ColumnExpression>{"struct ColumnExpression", full_expression(), 14});
    check_conformance(ConformanceCase<ProjectStage>{"struct ProjectStage", full_project(), 6});
}

TEST(ProjectStageRecords, AFullyFilledProjectStageRoundTrips) {
    const ProjectStage p = full_project();
    const std::string bytes = written(p);
    EXPECT_EQ(read<ProjectStage>(bytes.c_str()), p);
}

TEST(ProjectStageRecords, WriteTheirExactBytes) {
    BayesianScore weights;
    weights.weights = {{"b", 2}, {"a", 1}};
    weights.scale_bits = std::bit_cast<std::uint64_t>(1.0);
    ColumnExpression scored;
    scored.bayesian_score = BayesianScore{};
    // A default ScalarExpr is a column reference with an empty list of names, written as a map
    // with the single entry `Column` and the value `80`.
    const ColumnExpression tree_only = with_scalar(scalar::ScalarExpr{});
    ColumnExpression both = scored;
    both.scalar = scalar::ScalarExpr{};
    ColumnExpression literals;
    literals.lit_i64 = -1;
    literals.lit_double_bits = std::bit_cast<std::uint64_t>(1.0);
    ColumnExpression smallest;
    // CBOR stores a negative integer n as -1 - n. So -1 becomes `20`, and the smallest 64-bit
    // value becomes 2^63 - 1, the eight bytes `7f ff ff ff ff ff ff ff` behind `3b`.
    smallest.lit_i64 = std::numeric_limits<std::int64_t>::min();
    ProjectStage negative;
    negative.kind = -1;
    const std::string EMPTY_SCORE = std::string("a8") + EMPTY_SCORE_ENTRIES;
    struct Case {
        const char* what;
        // This member hides the helper `written` only inside Case. The calls in the table below
        // stand outside the struct and still reach the helper.
        std::string written;
        std::string bytes;
    };
    const Case cases[] = {
        {"the empty score (116 bytes)", written(BayesianScore{}), EMPTY_SCORE},
        {"the default expression (156 bytes)", written(ColumnExpression{}),
         std::string("ac") + DEFAULT_EXPRESSION_ENTRIES},
        {"with a score", written(scored), std::string("ad") + DEFAULT_EXPRESSION_ENTRIES + " " + SCORE_KEY + " " +
                                              EMPTY_SCORE},
        {"with a tree, right after udf", written(tree_only),
         std::string("ad") + DEFAULT_EXPRESSION_ENTRIES + " " + SCALAR_KEY + " a1 66 436f6c756d6e 80"},
        {"with both", written(both), std::string("ae") + DEFAULT_EXPRESSION_ENTRIES + " " + SCORE_KEY + " " +
                                         EMPTY_SCORE + " " + SCALAR_KEY + " a1 66 436f6c756d6e 80"},
        {"the default project stage (68 bytes)", written(ProjectStage{}), DEFAULT_PROJECT},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, golden(c.bytes)) << c.what;
    EXPECT_EQ(schema_base::to_cbor(BayesianScore{})->size(), 116u);
    EXPECT_EQ(schema_base::to_cbor(ColumnExpression{})->size(), 156u);
    EXPECT_EQ(schema_base::to_cbor(ProjectStage{})->size(), 68u);

    const std::string w = written(weights);
    // `weights` is the last field, so the text must end with it. Its entries come out sorted by
    // key, `a` before `b`, although they were set the other way round.
    EXPECT_TRUE(w.ends_with(golden("67 77656967687473 a2 61 61 01 61 62 02"))) << w;
    // The bits of 1.0 are 0x3ff0000000000000 and go out as an unsigned integer, the head `1b` and
    // eight bytes, not as a CBOR float.
    EXPECT_NE(w.find(golden("6a 7363616c655f62697473 1b 3f f0 00 00 00 00 00 00")), std::string::npos);
    const std::string l = written(literals);
    EXPECT_NE(l.find(golden("67 6c69745f693634 20")), std::string::npos);
    EXPECT_NE(l.find(golden("6f 6c69745f646f75626c655f62697473 1b 3f f0 00 00 00 00 00 00")), std::string::npos);
    EXPECT_NE(written(smallest).find(golden("67 6c69745f693634 3b 7f ff ff ff ff ff ff ff")), std::string::npos);
    EXPECT_NE(written(negative).find(golden("64 6b696e64 20")), std::string::npos);
}

TEST(ProjectStageRecords, BayesianScoreIsStrictAndComplete) {
    BayesianScore repeated;
    repeated.weights = {{"a", 3}};
    // One value for each of the first seven fields: three empty texts and four zeros. Only
    // `weights` is left to add.
    const std::string seven = "60 60 60 00 00 00 00";
    // A repeated field is an error, but a repeated key inside `weights` keeps the last value, here
    // 3. Missing fields are reported in field order, so the map without 1 and 7 names
    // `count_column`. An unknown key is reported ahead of missing fields. For a u64, -1 is an
    // invalid value, while -1 - 2^63 does not even fit a signed 64-bit integer and is described as
    // an i128 of the wrong type. In `89`, the head and eight one-byte values put the surplus
    // element at offset 9.
    check_reads<BayesianScore>({
        {"88 " + seven + " a0", BayesianScore{}},
        {"88 " + seven + " bf 61 61 01 61 61 03 ff", repeated},
        {"a8 00 60 01 60 02 60 03 00 04 00 05 00 06 00 07 a0", BayesianScore{}},
        {"a0", std::nullopt, "missing field `value_column`"},
        {"a6 00 60 02 60 03 00 04 00 05 00 06 00", std::nullopt, "missing field `count_column`"},
        {"87 " + seven, std::nullopt, "invalid length 7, expected struct BayesianScore with 8 elements"},
        {"89 " + seven + " a0 00", std::nullopt, "trailing data at offset 9"},
        {"a1 " + text_hex("Weights") + " a0", std::nullopt, "unknown field `Weights`, " + SCORE_NAMES},
        {"a1 08 a0", std::nullopt, "invalid value: integer `8`, expected field index 0 <= i < 8"},
        {"a2 07 a0 07 a0", std::nullopt, "duplicate field `weights`"},
        {"a1 03 fb 3f f0 00 00 00 00 00 00", std::nullopt, "invalid type: floating point `1.0`, expected u64"},
        {"a1 03 20", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {"a1 03 3b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid type: integer `-9223372036854775809` as i128, expected u64"},
        {"a1 07 80", std::nullopt, "invalid type: sequence, expected a map"},
        {"a1 00 f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1 07 a1 61 61 f6", std::nullopt, "invalid type: null, expected u64"},
    });
    // Every field but weights, and a tenth key after them all: the unknown key fails
    // wherever it stands.
    const std::string all = std::string("a9") + EMPTY_SCORE_ENTRIES + " " + text_hex("x") + " a1 61 61 80";
    // Eight entries complete the record and `x` is the ninth, so no missing field can cause the
    // error.
    EXPECT_EQ(read_error<BayesianScore>(all.c_str()), "unknown field `x`, " + SCORE_NAMES);
}

TEST(ProjectStageRecords, ColumnExpressionLeavesOutAbsentScoreAndTree) {
    ColumnExpression three;
    three.kind = 5;
    three.column_ref = "c";
    three.lit_i64 = 7;
    ColumnExpression int32_edge;
    int32_edge.kind = std::numeric_limits<std::int32_t>::min();
    // Unlike the score, this record skips what it does not know: index 14, one past the last
    // field, and the capitalised `Kind`. Index 13 is the tree, and inside it variant index 0 is
    // `Column`. `3a 7f ff ff ff` is -1 - 2147483647, the smallest i32, while 2147483648 is one too
    // large. The operator and cast fields are plain integers and take no names. `8f` holds
    // fourteen one-byte field values and one extra, which therefore stands at offset 15.
    check_reads<ColumnExpression>({
        {"a2 " + SCORE_KEY + " f6 " + SCALAR_KEY + " f6", ColumnExpression{}},
        {"a1 0b f6", ColumnExpression{}},
        {"83 05 61 63 07", three},
        {"a1 00 3a 7f ff ff ff", int32_edge},
        {"a1 0e a1 61 61 80", ColumnExpression{}},
        {"a1 64 4b696e64 01", ColumnExpression{}},
        {"a1 0d a1 00 80", with_scalar(scalar::ScalarExpr{})},
        {"a1 00 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 06 " + text_hex("BinaryAdd"), std::nullopt, "invalid type: string \"BinaryAdd\", expected i32"},
        {"a1 0a " + text_hex("CastDate"), std::nullopt, "invalid type: string \"CastDate\", expected i32"},
        {"a1 03 f9 3c 00", std::nullopt, "invalid type: floating point `1.0`, expected u64"},
        {"a2 0b f6 0b f6", std::nullopt, "duplicate field `udf`"},
        {"a1 05 f6", std::nullopt, "invalid type: null, expected a boolean"},
        {"8f 00 60 00 00 60 f4 00 60 60 60 00 f6 f6 f6 00", std::nullopt, "trailing data at offset 15"},
    });
    // udf read as null is written back as null; a null score or tree is left out.
    EXPECT_EQ(written(read<ColumnExpression>(("a3 0b f6 " + SCORE_KEY + " f6 " + SCALAR_KEY + " f6").c_str())),
              golden(std::string("ac") + DEFAULT_EXPRESSION_ENTRIES));
}

TEST(ProjectStageRecords, ProjectStageReadsNestedErrorsUnchanged) {
    ProjectStage three;
    three.kind = 3;
    three.columns = {"a"};
    // An expression given as `a0` is present with defaults, while null leaves it absent. In the
    // deepest case, 5 is the expression, 0x0c its score and `x` a key in that score: the score
    // stays strict inside records that skip unknown keys, and its message arrives with nothing
    // added.
    check_reads<ProjectStage>({
        {"a0", ProjectStage{}},
        {"80", ProjectStage{}},
        {"a2 00 f6 05 f6", ProjectStage{}},
        {"83 f6 03 81 61 61", three},
        {"a1 06 a1 61 61 80", ProjectStage{}},
        {"a1 64 4b696e64 a0", ProjectStage{}},
        {"a1 05 a0", with_expression(ColumnExpression{})},
        {"a2 00 f6 00 f6", std::nullopt, "duplicate field `unary_flow`"},
        {"a1 01 f6", std::nullopt, "invalid type: null, expected i32"},
        {"a1 02 f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1 03 f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1 01 61 31", std::nullopt, "invalid type: string \"1\", expected i32"},
        {"a1 01 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 05 a1 0c a1 61 78 00", std::nullopt, "unknown field `x`, " + SCORE_NAMES},
        {"a1 05 a1 0c a0", std::nullopt, "missing field `value_column`"},
        {"87 f6 00 80 60 60 f6 00", std::nullopt, "trailing data at offset 7"},
    });
    EXPECT_EQ(written(read<ProjectStage>("a2 00 f6 05 f6")), golden(DEFAULT_PROJECT));
}

// A tree inside a project stage counts its nesting from the stage's root: stage map,
// expression map, `scalar` and the tree itself share the reader's 128 levels.
TEST(ProjectStageRecords, AScalarTreeCountsFromTheDocumentRoot) {
    // Each turn wraps the tree built so far in one `Not`, which adds one level. The right side is
    // built from the old `e` before the assignment replaces it.
    const auto nots = [](int n) {
        scalar::ScalarExpr e;  // Column []: two levels
        for (int i = 0; i < n; ++i) e = scalar::ScalarExpr{std::in_place_index<scalar::ScalarExpr::Not>, e};
        return e;
    };
    ProjectStage p;
    p.expression = with_scalar(nots(123));  // 2 + 123 + 2 = 127 levels
    const auto bytes = schema_base::to_cbor(p);
    ASSERT_TRUE(bytes) << bytes.error().display();
    EXPECT_EQ(schema_base::from_cbor<ProjectStage>(*bytes).value(), p);
    // A tag in front takes one more level; the innermost empty column list, the last
    // byte, is the 128th.
    auto tagged = schema_base::testing::hex("c1");
    tagged.insert(tagged.end(), bytes->begin(), bytes->end());
    // The offset equals the size of the input, so the reader gets through to the last byte and
    // fails only on that innermost list.
    EXPECT_EQ(schema_base::from_cbor<ProjectStage>(tagged).error().display(),
              "recursion limit exceeded at offset " + std::to_string(tagged.size()));
    // One more `Not` makes 2 + 124 + 2 = 128 levels. Here the writer refuses by itself, before
    // there are bytes to read, and its message has no offset.
    p.expression->scalar = nots(124);
    EXPECT_EQ(schema_base::to_cbor(p).error().display(), "recursion limit exceeded");
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
