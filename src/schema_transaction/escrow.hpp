#pragma once
// Funds held in escrow: the escrow's key, the transfer into it and the transfer policy
// that releases it. Every member may be absent and is then left out of the map.

#include <optional>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/record.hpp"
#include "schema_transaction/transfer.hpp"

namespace morvane::schema_transaction {

struct EscrowTransfer {
    std::optional<primary_key::PrimaryKeyId> escrow_id;
    std::optional<Transfer> in_transfer;
    std::optional<Transfer> out_transfer_policy;
    bool operator==(const EscrowTransfer&) const = default;
};
MORVANE_CBOR_DECLARE(EscrowTransfer);

}  // namespace morvane::schema_transaction
