/*
 * Binds both optional references to their own CBOR keys, so a record holding just one of them
 * still shows which one it is.
 */
#include "schema_data_pipeline/compile_runtime_reference.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

MORVANE_CBOR_DEFINE(CompileRuntimeDatasetReference, record<CompileRuntimeDatasetReference>(
    "CompileRuntimeDatasetReference",
    field("compile_time_strict_ref", &CompileRuntimeDatasetReference::compile_time_strict_ref),
    field("runtime_reference", &CompileRuntimeDatasetReference::runtime_reference)));

}  // namespace morvane::schema_data_pipeline
