/*
 * Defines the CBOR form of a swap and of its outside fulfillment; absent transfers, hashes and
 * keys are left out.
 */
#include "schema_tx/finance/swap.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

// The texts are always written, also when empty.
MORVANE_CBOR_DEFINE(Swap, record<Swap>("Swap",
    field("outgoing", &Swap::outgoing).skip_if_none(),
    field("incoming", &Swap::incoming).skip_if_none(),
    field("fulfillment_id", &Swap::fulfillment_id).skip_if_none(),
    field("counter_party_address", &Swap::counter_party_address).null_as_default()));

// A null external_tx_id reads as empty text, so a reader cannot tell the two apart.
MORVANE_CBOR_DEFINE(SwapFulfillment, record<SwapFulfillment>("SwapFulfillment",
    field("swap_tx_hash", &SwapFulfillment::swap_tx_hash).skip_if_none(),
    field("external_tx_id", &SwapFulfillment::external_tx_id).null_as_default(),
    field("swap_id", &SwapFulfillment::swap_id).skip_if_none()));

}  // namespace morvane::schema_tx
