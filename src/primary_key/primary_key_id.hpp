#pragma once
// The key that names every stored record. It has two optional sides: the transaction
// side (when the transaction was created, and its hash) and the record-element side
// (who reported the element and when, its content hash, its dataset, its index in the
// ingested batch and an address). Any mix of present and absent members is a valid key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "address/address.hpp"
#include "primary_key/dataset_reference.hpp"
#include "schema_base/base/crypto.hpp"
#include "schema_base/base/metadata.hpp"
#include "schema_base/record.hpp"

namespace morvane::primary_key {

struct TransactionKeyId {
    std::optional<schema_base::TimeData> created_at;
    std::optional<schema_base::Hash> transaction_hash;
    bool operator==(const TransactionKeyId&) const = default;
};
MORVANE_CBOR_DECLARE(TransactionKeyId);

struct ReportedKeyId {
    std::optional<schema_base::TimeData> reported_time;
    std::optional<std::string> reported_identifier;
    bool operator==(const ReportedKeyId&) const = default;
};
MORVANE_CBOR_DECLARE(ReportedKeyId);

struct RecordElementKeyId {
    std::optional<ReportedKeyId> reported_key_id;
    std::optional<schema_base::Hash> data_hash;
    std::optional<DatasetReference> dataset_reference;  // its data_type is the record kind
    std::int64_t transaction_index = 0;                 // the batch index at ingestion
    std::optional<address::Address> address;
    bool operator==(const RecordElementKeyId&) const = default;
};
MORVANE_CBOR_DECLARE(RecordElementKeyId);

struct PrimaryKeyId {
    std::optional<TransactionKeyId> transaction_key_id;
    std::optional<RecordElementKeyId> record_element_key_id;

    // The key on one line: its present parts as text, joined with "_". Never fails; a key
    // with no present part gives "".
    std::string to_human_readable() const;

    bool operator==(const PrimaryKeyId&) const = default;
};
MORVANE_CBOR_DECLARE(PrimaryKeyId);

// A reported identifier made safe to sit between "_" separators: "~" becomes "~t", then
// "_" becomes "~u", so the original can be restored.
std::string escape_reported_identifier(std::string_view identifier);

}  // namespace morvane::primary_key
