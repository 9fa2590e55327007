#pragma once
// Staking: a declaration that puts funds in escrow at a risk tolerance, and the
// withdrawal that names the declaration it ends. `escrow_transfer` has the same rules in
// both records but another index: 0 in the declaration, 1 in the withdrawal.

#include <cstdint>
#include <optional>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/record.hpp"
#include "schema_transaction/escrow.hpp"

namespace morvane::schema_tx {

struct StakeDeclaration {
    std::optional<schema_transaction::EscrowTransfer> escrow_transfer;
    std::int32_t risk_tolerance = 0;  // null is refused here, a missing key reads as 0
    bool operator==(const StakeDeclaration&) const = default;
};
MORVANE_CBOR_DECLARE(StakeDeclaration);

struct StakeWithdrawal {
    std::optional<primary_key::PrimaryKeyId> stake_declaration_id;
    std::optional<schema_transaction::EscrowTransfer> escrow_transfer;
    bool operator==(const StakeWithdrawal&) const = default;
};
MORVANE_CBOR_DECLARE(StakeWithdrawal);

}  // namespace morvane::schema_tx
