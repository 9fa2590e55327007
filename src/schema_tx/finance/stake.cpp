/*
 * Defines the CBOR form of stake declarations and withdrawals.
 */
#include "schema_tx/finance/stake.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

// risk_tolerance has no null_as_default, which is why null is refused; adding it would widen what
// a reader accepts.
MORVANE_CBOR_DEFINE(StakeDeclaration, record<StakeDeclaration>("StakeDeclaration",
    field("escrow_transfer", &StakeDeclaration::escrow_transfer).skip_if_none(),
    field("risk_tolerance", &StakeDeclaration::risk_tolerance)));

// A withdrawal with neither field set is an empty record.
MORVANE_CBOR_DEFINE(StakeWithdrawal, record<StakeWithdrawal>("StakeWithdrawal",
    field("stake_declaration_id", &StakeWithdrawal::stake_declaration_id).skip_if_none(),
    field("escrow_transfer", &StakeWithdrawal::escrow_transfer).skip_if_none()));

}  // namespace morvane::schema_tx
