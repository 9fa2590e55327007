#pragma once
// A function that a stage applies, named in every way the schema knows: three hashes, a
// dataset reference, a built-in function code, closure parameters, an artifact with a
// hash of it as text, and a compilation target code. Carried, never interpreted.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/base/crypto.hpp"
#include "schema_base/base/typed_value.hpp"
#include "schema_base/record.hpp"
#include "schema_data_pipeline/compile_runtime_reference.hpp"

namespace morvane::schema_data_pipeline {

struct Function {
    std::optional<schema_base::Hash> ast_hash;
    std::optional<schema_base::Hash> binary_hash;
    std::optional<schema_base::Hash> ast_sub_reference;
    std::optional<CompileRuntimeDatasetReference> code_data_reference;
    std::int32_t builtin_function = 0;
    std::optional<schema_base::GenericTypedValue> closure_params;
    std::vector<std::uint8_t> udf_artifact;
    std::string udf_artifact_hash;  // text, not a Hash record
    std::int32_t compilation_target = 0;
    bool operator==(const Function&) const = default;
};
MORVANE_CBOR_DECLARE(Function);

}  // namespace morvane::schema_data_pipeline
