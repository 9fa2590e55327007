/*
 * Binds EscrowTransfer to its CBOR keys; both transfers nest the Transfer codec, so each keeps
 * that record's own rules for nulls.
 */
#include "schema_transaction/escrow.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_transaction {

MORVANE_CBOR_DEFINE(EscrowTransfer, record<EscrowTransfer>("EscrowTransfer",
    field("escrow_id", &EscrowTransfer::escrow_id).skip_if_none(),
    field("in_transfer", &EscrowTransfer::in_transfer).skip_if_none(),
    field("out_transfer_policy", &EscrowTransfer::out_transfer_policy).skip_if_none()));

}  // namespace morvane::schema_transaction
