/*
 * Gives the resolved function record its CBOR form, listing each field under its wire name.
 */
#include "schema_data_pipeline/resolved_function.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// No field is marked to be skipped, so a default-built record still writes five entries.
MORVANE_CBOR_DEFINE(ResolvedFunctionRef, record<ResolvedFunctionRef>("ResolvedFunctionRef",
    field("qualified_name", &ResolvedFunctionRef::qualified_name),
    field("artifact_sha256", &ResolvedFunctionRef::artifact_sha256),
    field("artifact_blake3_hex", &ResolvedFunctionRef::artifact_blake3_hex),
    field("entrypoint", &ResolvedFunctionRef::entrypoint),
    field("role", &ResolvedFunctionRef::role)));

}  // namespace morvane::schema_data_pipeline
