#pragma once
// A transaction as one record element: its metadata (version, network, hash stages,
// proofs, statistics), its options (times, trace, sponsor, debug flags) and its key.
//
// Present-but-empty differs from absent: an empty `time_sponsor` or `debug_parameters`
// is written as an empty map, an absent one as null; `is_test`, `version` and `network`
// keep their absent state.

#include <cstdint>
#include <optional>
#include <vector>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/base/crypto.hpp"
#include "schema_base/base/metadata.hpp"
#include "schema_base/base/typed_value.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_transaction {

struct TransactionProof {
    std::optional<schema_base::Proof> inclusion_proof;
    std::optional<schema_base::Proof> proof;
    std::optional<schema_base::Proof> counter_party_proof;
    std::optional<schema_base::Proof> confirmation_proof;
    std::vector<schema_base::Proof> additional_proofs;
    bool operator==(const TransactionProof&) const = default;
};
MORVANE_CBOR_DECLARE(TransactionProof);

struct TransactionStatistics {
    std::int32_t size_bytes = 0;
    std::int32_t operation_event_count = 0;
    std::int32_t delete_count = 0;
    std::int32_t create_count = 0;
    std::int32_t update_count = 0;
    bool operator==(const TransactionStatistics&) const = default;
};
MORVANE_CBOR_DECLARE(TransactionStatistics);

struct TransactionMetadata {
    std::optional<std::int32_t> version;
    std::optional<std::int32_t> network;
    std::optional<schema_base::HashStageInfo> hash_stage_info;
    std::optional<TransactionProof> proof;
    std::optional<TransactionStatistics> statistics;
    bool operator==(const TransactionMetadata&) const = default;
};
MORVANE_CBOR_DECLARE(TransactionMetadata);

struct TimeSponsor {
    std::optional<schema_base::TimeData> first_seen;
    std::optional<schema_base::Proof> proof;
    bool operator==(const TimeSponsor&) const = default;
};
MORVANE_CBOR_DECLARE(TimeSponsor);

struct DebugParameters {
    std::optional<bool> is_test;
    bool operator==(const DebugParameters&) const = default;
};
MORVANE_CBOR_DECLARE(DebugParameters);

struct TransactionOptions {
    std::optional<schema_base::TimeData> structure_time;
    std::optional<schema_base::Hash> trace_id;
    std::optional<TimeSponsor> time_sponsor;
    std::int32_t stateless_policy = 0;  // a code without names; every value travels unchanged
    std::vector<schema_base::KeyValueOption> key_value_options;
    std::optional<DebugParameters> debug_parameters;
    bool operator==(const TransactionOptions&) const = default;
};
MORVANE_CBOR_DECLARE(TransactionOptions);

struct TransactionRecordElement {
    std::optional<TransactionMetadata> metadata;
    std::optional<TransactionOptions> options;
    std::optional<primary_key::PrimaryKeyId> primary_key_id;
    bool operator==(const TransactionRecordElement&) const = default;
};
MORVANE_CBOR_DECLARE(TransactionRecordElement);

}  // namespace morvane::schema_transaction
