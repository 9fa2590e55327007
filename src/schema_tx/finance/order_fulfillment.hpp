#pragma once
// The fulfillment of an order match: the match, this system's and an outside system's
// fulfillment keys, and an integer fulfillment-type code.

#include <cstdint>
#include <optional>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_tx {

struct Fulfillment {
    std::optional<primary_key::PrimaryKeyId> match_id;
    std::optional<primary_key::PrimaryKeyId> internal_fulfillment_id;
    std::optional<primary_key::PrimaryKeyId> external_fulfillment_id;
    std::int32_t fulfillment_type = 0;
    bool operator==(const Fulfillment&) const = default;
};
MORVANE_CBOR_DECLARE(Fulfillment);

}  // namespace morvane::schema_tx
