/*
 * Defines the CBOR form of a transaction's record element from the inside out: proofs and
 * statistics go into the metadata, sponsor and debug flags into the options, and both of those
 * into TransactionRecordElement. A nested record defined here is written as null when absent,
 * while an absent optional of another type loses its key. Changing a modifier therefore changes
 * the bytes written for an unchanged value.
 */
#include "schema_transaction/transaction_record_element.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_transaction {

// With only `inclusion_proof` set, the map holds that single key. With nothing set it is an empty
// map, which differs from the null that TransactionMetadata writes for no proof record.
MORVANE_CBOR_DEFINE(TransactionProof, record<TransactionProof>("TransactionProof",
    field("inclusion_proof", &TransactionProof::inclusion_proof).skip_if_none(),
    field("proof", &TransactionProof::proof).skip_if_none(),
    field("counter_party_proof", &TransactionProof::counter_party_proof).skip_if_none(),
    field("confirmation_proof", &TransactionProof::confirmation_proof).skip_if_none(),
    field("additional_proofs", &TransactionProof::additional_proofs).skip_if_empty().null_as_default()));

// The counts are plain integers, written even at 0 and read from null as 0, so an unset count
// looks like a true zero. To say that no statistics exist, leave the whole record absent in
// TransactionMetadata.
MORVANE_CBOR_DEFINE(TransactionStatistics, record<TransactionStatistics>("TransactionStatistics",
    field("size_bytes", &TransactionStatistics::size_bytes).null_as_default(),
    field("operation_event_count", &TransactionStatistics::operation_event_count).null_as_default(),
    field("delete_count", &TransactionStatistics::delete_count).null_as_default(),
    field("create_count", &TransactionStatistics::create_count).null_as_default(),
    field("update_count", &TransactionStatistics::update_count).null_as_default()));

// `proof` and `statistics` are written as null when absent, the other three left out.
MORVANE_CBOR_DEFINE(TransactionMetadata, record<TransactionMetadata>("TransactionMetadata",
    field("version", &TransactionMetadata::version).skip_if_none(),
    field("network", &TransactionMetadata::network).skip_if_none(),
    field("hash_stage_info", &TransactionMetadata::hash_stage_info).skip_if_none(),
    field("proof", &TransactionMetadata::proof),
    field("statistics", &TransactionMetadata::statistics)));

// This `proof` is a single schema_base proof, unlike the `proof` of TransactionMetadata, which
// holds a whole TransactionProof.
MORVANE_CBOR_DEFINE(TimeSponsor, record<TimeSponsor>("TimeSponsor",
    field("first_seen", &TimeSponsor::first_seen).skip_if_none(),
    field("proof", &TimeSponsor::proof).skip_if_none()));

// A false `is_test` is written as false; only an unset one drops the key.
MORVANE_CBOR_DEFINE(DebugParameters, record<DebugParameters>("DebugParameters",
    field("is_test", &DebugParameters::is_test).skip_if_none()));

// `time_sponsor` and `debug_parameters` are written as null when absent.
MORVANE_CBOR_DEFINE(TransactionOptions, record<TransactionOptions>("TransactionOptions",
    field("structure_time", &TransactionOptions::structure_time).skip_if_none(),
    field("trace_id", &TransactionOptions::trace_id).skip_if_none(),
    field("time_sponsor", &TransactionOptions::time_sponsor),
    field("stateless_policy", &TransactionOptions::stateless_policy).null_as_default(),
    field("key_value_options", &TransactionOptions::key_value_options).skip_if_empty().null_as_default(),
    field("debug_parameters", &TransactionOptions::debug_parameters)));

// `metadata` and `options` are written as null when absent, the key left out.
MORVANE_CBOR_DEFINE(TransactionRecordElement, record<TransactionRecordElement>("TransactionRecordElement",
    field("metadata", &TransactionRecordElement::metadata),
    field("options", &TransactionRecordElement::options),
    field("primary_key_id", &TransactionRecordElement::primary_key_id).skip_if_none()));

}  // namespace morvane::schema_transaction
