#include "schema_data_pipeline/function.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Always all nine members; absent optionals are null.
MORVANE_CBOR_DEFINE(Function, record<Function>("Function",
    field("ast_hash", &Function::ast_hash),
    field("binary_hash", &Function::binary_hash),
    field("ast_sub_reference", &Function::ast_sub_reference),
    field("code_data_reference", &Function::code_data_reference),
    field("builtin_function", &Function::builtin_function),
    field("closure_params", &Function::closure_params),
    field("udf_artifact", &Function::udf_artifact),
    field("udf_artifact_hash", &Function::udf_artifact_hash),
    field("compilation_target", &Function::compilation_target)));

}  // namespace morvane::schema_data_pipeline
