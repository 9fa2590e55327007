#pragma once
// Operator configurations that the invocation already has a slot for but whose records
// are not declared yet. Each stands in under the slot type's own name as an empty,
// strict record: an absent slot is unaffected, an empty one writes as an empty map, and
// one with content fails ("unknown field `x`, there are no fields") rather than being
// dropped. A configuration's real record replaces its line here and in the .cpp.

#include "schema_base/record.hpp"

// An empty record type with its writer and reader declared.
#define MORVANE_PENDING_OPERATOR_CONFIG(Type)                    \
    struct Type {                                                \
        bool operator==(const Type&) const = default;            \
    };                                                           \
    MORVANE_CBOR_DECLARE(Type)

namespace morvane::schema_data_pipeline {

// Dataset reads.
MORVANE_PENDING_OPERATOR_CONFIG(NamedMultiReadConfig);

// Backends and formats.
MORVANE_PENDING_OPERATOR_CONFIG(InternalRpcConfig);

// Records and requests.
MORVANE_PENDING_OPERATOR_CONFIG(RecordSubmitConfig);
MORVANE_PENDING_OPERATOR_CONFIG(RecordReduceConfig);

}  // namespace morvane::schema_data_pipeline
