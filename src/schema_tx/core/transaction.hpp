#pragma once
// The root record of the transaction schema: its operation events in the order they were
// added, and an optional shielded part.
//
// Like every record here it is lenient: a reader takes the bytes of another root (an
// `OperationEvent` read from a transaction's bytes is an empty event, since the keys name
// none of its fields). A successful read is not a type check.

#include <optional>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_transaction/privacy.hpp"
#include "schema_tx/core/operation_event.hpp"

namespace morvane::schema_tx {

struct Transaction {
    std::vector<OperationEvent> operation_events;
    std::optional<schema_transaction::ShieldedTransaction> shielded_transaction;
    bool operator==(const Transaction&) const = default;
};
MORVANE_CBOR_DECLARE(Transaction);

}  // namespace morvane::schema_tx
