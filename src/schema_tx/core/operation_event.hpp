#pragma once
// One operation of a transaction: the key of the record it concerns, an operation-type
// and a compaction-policy code (integers this system carries without naming them), and
// optionally the key of a record it deletes, an inclusion proof, and a payload given as
// typed standard data or as raw bytes. A root record of this library.

#include <cstdint>
#include <optional>
#include <vector>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/base/crypto.hpp"
#include "schema_base/record.hpp"
#include "schema_tx/core/standard_data.hpp"

namespace morvane::schema_tx {

struct OperationEvent {
    std::optional<primary_key::PrimaryKeyId> primary_key_id;
    std::int32_t operation_type = 0;
    std::int32_t compaction_policy = 0;
    std::optional<primary_key::PrimaryKeyId> delete_reference;
    std::optional<schema_base::Proof> inclusion_proof;
    std::optional<StandardData> enriched_data;
    std::optional<std::vector<std::uint8_t>> enriched_data_bytes;  // present and empty differs from absent
    bool operator==(const OperationEvent&) const = default;
};
MORVANE_CBOR_DECLARE(OperationEvent);

}  // namespace morvane::schema_tx
