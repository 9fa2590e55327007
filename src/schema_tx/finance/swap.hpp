#pragma once
// A swap with a counter party (the transfers out and in, the fulfillment that settled it)
// and the fulfillment record of a swap settled outside this system.

#include <optional>
#include <string>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/base/crypto.hpp"
#include "schema_base/record.hpp"
#include "schema_transaction/transfer.hpp"

namespace morvane::schema_tx {

struct Swap {
    std::optional<schema_transaction::Transfer> outgoing;
    std::optional<schema_transaction::Transfer> incoming;
    std::optional<primary_key::PrimaryKeyId> fulfillment_id;
    std::string counter_party_address;
    bool operator==(const Swap&) const = default;
};
MORVANE_CBOR_DECLARE(Swap);

struct SwapFulfillment {
    std::optional<schema_base::Hash> swap_tx_hash;
    std::string external_tx_id;
    std::optional<primary_key::PrimaryKeyId> swap_id;
    bool operator==(const SwapFulfillment&) const = default;
};
MORVANE_CBOR_DECLARE(SwapFulfillment);

}  // namespace morvane::schema_tx
