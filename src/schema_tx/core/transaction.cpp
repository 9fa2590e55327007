/*
 * Defines the CBOR form of the root record; an empty event list and an absent shielded part are
 * both left out.
 */
#include "schema_tx/core/transaction.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

MORVANE_CBOR_DEFINE(Transaction, record<Transaction>("Transaction",
    field("operation_events", &Transaction::operation_events).skip_if_empty().null_as_default(),
    field("shielded_transaction", &Transaction::shielded_transaction).skip_if_none()));

}  // namespace morvane::schema_tx
