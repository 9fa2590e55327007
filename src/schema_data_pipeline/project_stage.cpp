#include "schema_data_pipeline/project_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Strict and without defaults: every field must be given, and a key that names no field
// fails. A key repeated inside `weights` keeps its later value.
MORVANE_CBOR_DEFINE(BayesianScore, record<BayesianScore>("BayesianScore",
    field("value_column", &BayesianScore::value_column),
    field("count_column", &BayesianScore::count_column),
    field("weight_column", &BayesianScore::weight_column),
    field("scale_bits", &BayesianScore::scale_bits),
    field("prior_bits", &BayesianScore::prior_bits),
    field("prior_count_bits", &BayesianScore::prior_count_bits),
    field("default_weight_bits", &BayesianScore::default_weight_bits),
    field("weights", &BayesianScore::weights))
    .strict_keys()
    .required());

// A counted map: `udf` is written as null, the score and the tree are left out.
MORVANE_CBOR_DEFINE(ColumnExpression, record<ColumnExpression>("ColumnExpression",
    field("kind", &ColumnExpression::kind),
    field("column_ref", &ColumnExpression::column_ref),
    field("lit_i64", &ColumnExpression::lit_i64),
    field("lit_double_bits", &ColumnExpression::lit_double_bits),
    field("lit_string", &ColumnExpression::lit_string),
    field("lit_bool", &ColumnExpression::lit_bool),
    field("binary_op", &ColumnExpression::binary_op),
    field("binary_left_column", &ColumnExpression::binary_left_column),
    field("binary_right_column", &ColumnExpression::binary_right_column),
    field("cast_input_column", &ColumnExpression::cast_input_column),
    field("cast_target", &ColumnExpression::cast_target),
    field("udf", &ColumnExpression::udf),
    field("bayesian_score", &ColumnExpression::bayesian_score).skip_if_none(),
    field("scalar", &ColumnExpression::scalar).skip_if_none()));

MORVANE_CBOR_DEFINE(ProjectStage, record<ProjectStage>("ProjectStage",
    field("unary_flow", &ProjectStage::unary_flow),
    field("kind", &ProjectStage::kind),
    field("columns", &ProjectStage::columns),
    field("rename_from", &ProjectStage::rename_from),
    field("output_column", &ProjectStage::output_column),
    field("expression", &ProjectStage::expression)));

}  // namespace morvane::schema_data_pipeline
