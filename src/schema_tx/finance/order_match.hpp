#pragma once
// A match of a maker order with a taker order, each side named by its order and escrow
// keys and an integer match-type code.

#include <cstdint>
#include <optional>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_tx {

struct OrderKey {
    std::optional<primary_key::PrimaryKeyId> order_id;
    std::optional<primary_key::PrimaryKeyId> escrow_id;
    std::int32_t match_type = 0;
    bool operator==(const OrderKey&) const = default;
};
MORVANE_CBOR_DECLARE(OrderKey);

struct BookOrderMatch {
    std::optional<OrderKey> maker;
    std::optional<OrderKey> taker;
    bool operator==(const BookOrderMatch&) const = default;
};
MORVANE_CBOR_DECLARE(BookOrderMatch);

}  // namespace morvane::schema_tx
