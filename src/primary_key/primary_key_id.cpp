/*
 * Describes how the four structs of a primary key map to CBOR records, pairing a field name with
 * each member. The outer key nests the transaction and element sides, and the element side nests
 * the reported part. The quoted names belong to the encoded form, so changing one changes what is
 * written.
 */
#include "primary_key/primary_key_id.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::primary_key {

// A key always writes both sides, null when absent.
MORVANE_CBOR_DEFINE(PrimaryKeyId, record<PrimaryKeyId>("PrimaryKeyId",
    field("transaction_key_id", &PrimaryKeyId::transaction_key_id),
    field("record_element_key_id", &PrimaryKeyId::record_element_key_id)));

// A key from to_primary_key carries no transaction hash, so its transaction side is written with
// created_at alone.
MORVANE_CBOR_DEFINE(TransactionKeyId, record<TransactionKeyId>("TransactionKeyId",
    field("created_at", &TransactionKeyId::created_at).skip_if_none().null_as_default(),
    field("transaction_hash", &TransactionKeyId::transaction_hash).skip_if_none().null_as_default()));

// An identifier that is present but empty is not absent, so it is still written, though the
// readable text drops it.
MORVANE_CBOR_DEFINE(ReportedKeyId, record<ReportedKeyId>("ReportedKeyId",
    field("reported_time", &ReportedKeyId::reported_time).skip_if_none().null_as_default(),
    field("reported_identifier", &ReportedKeyId::reported_identifier).skip_if_none().null_as_default()));

// `reported_key_id` is the one optional member written as null when absent; the other
// optionals are left out.
MORVANE_CBOR_DEFINE(RecordElementKeyId, record<RecordElementKeyId>("RecordElementKeyId",
    field("reported_key_id", &RecordElementKeyId::reported_key_id),
    field("data_hash", &RecordElementKeyId::data_hash).skip_if_none().null_as_default(),
    field("dataset_reference", &RecordElementKeyId::dataset_reference).skip_if_none().null_as_default(),
    field("transaction_index", &RecordElementKeyId::transaction_index).null_as_default(),
    field("address", &RecordElementKeyId::address).skip_if_none().null_as_default()));

}  // namespace morvane::primary_key
