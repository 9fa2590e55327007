#pragma once
// A function resolved to a built artifact: its qualified name, two digests of the
// artifact, the entry point inside it and a role. Lengths, hex alphabets and roles are
// not checked; whatever is given is carried.

#include <cstdint>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct ResolvedFunctionRef {
    std::string qualified_name;
    std::vector<std::uint8_t> artifact_sha256;  // raw digest bytes
    std::string artifact_blake3_hex;            // digest as hex text
    std::string entrypoint;
    std::string role;
    bool operator==(const ResolvedFunctionRef&) const = default;
};
MORVANE_CBOR_DECLARE(ResolvedFunctionRef);

}  // namespace morvane::schema_data_pipeline
