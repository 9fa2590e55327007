#pragma once
// The projection stage: the columns of its one input, renamed or computed. A computed
// column is a `ColumnExpression`, a flat record with a slot for every form such an
// expression can take (a column, four literals, a binary operation or a cast between
// named columns, a function, a Bayesian score, a scalar expression tree), all carried
// at once; `kind` names the form and nothing here checks it against the slots.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/function.hpp"
#include "schema_data_pipeline/scalar_expr.hpp"
#include "schema_data_pipeline/stage_edge.hpp"

namespace morvane::schema_data_pipeline {

// The `_bits` fields are the bit patterns of 64-bit floats, carried unconverted.
struct BayesianScore {
    std::string value_column;
    std::string count_column;
    std::string weight_column;
    std::uint64_t scale_bits = 0;
    std::uint64_t prior_bits = 0;
    std::uint64_t prior_count_bits = 0;
    std::uint64_t default_weight_bits = 0;
    std::map<std::string, std::uint64_t> weights;  // written in key order
    bool operator==(const BayesianScore&) const = default;
};
MORVANE_CBOR_DECLARE(BayesianScore);

// `binary_op` and `cast_target` are plain integer codes here, not the text-coded
// operator and cast-type names of the scalar expressions.
struct ColumnExpression {
    std::int32_t kind = 0;
    std::string column_ref;
    std::int64_t lit_i64 = 0;
    std::uint64_t lit_double_bits = 0;
    std::string lit_string;
    bool lit_bool = false;
    std::int32_t binary_op = 0;
    std::string binary_left_column;
    std::string binary_right_column;
    std::string cast_input_column;
    std::int32_t cast_target = 0;
    std::optional<Function> udf;
    std::optional<BayesianScore> bayesian_score;
    std::optional<scalar::ScalarExpr> scalar;
    bool operator==(const ColumnExpression&) const = default;
};
MORVANE_CBOR_DECLARE(ColumnExpression);

struct ProjectStage {
    std::optional<UnaryFlow> unary_flow;
    std::int32_t kind = 0;
    std::vector<std::string> columns;
    std::string rename_from;
    std::string output_column;
    std::optional<ColumnExpression> expression;
    bool operator==(const ProjectStage&) const = default;
};
MORVANE_CBOR_DECLARE(ProjectStage);

}  // namespace morvane::schema_data_pipeline
