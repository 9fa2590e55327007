/*
 * Maps the fold stage and its output columns to CBOR maps, one named entry per member. A stage
 * nests its columns as a list, so their order survives a write and a read.
 */
#include "schema_data_pipeline/fold_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Both write every member, absent optionals as null.
MORVANE_CBOR_DEFINE(FoldColumn, record<FoldColumn>("FoldColumn",
    field("reduce_function", &FoldColumn::reduce_function),
    field("input_column", &FoldColumn::input_column),
    field("output_alias", &FoldColumn::output_alias)));

// Five entries in each case: a stage with nothing set still writes three nulls and two empty
// lists.
MORVANE_CBOR_DEFINE(FoldStage, record<FoldStage>("FoldStage",
    field("accumulate_function", &FoldStage::accumulate_function),
    field("reduce_function", &FoldStage::reduce_function),
    field("unary_flow", &FoldStage::unary_flow),
    field("group_by_columns", &FoldStage::group_by_columns),
    field("aggregates", &FoldStage::aggregates)));

}  // namespace morvane::schema_data_pipeline
