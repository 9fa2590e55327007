/*
 * Defines the CBOR form of a match between two orders, each side given as an OrderKey record.
 */
#include "schema_tx/finance/order_match.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

// match_type is written even at 0, so a side without either key still holds one field.
MORVANE_CBOR_DEFINE(OrderKey, record<OrderKey>("OrderKey",
    field("order_id", &OrderKey::order_id).skip_if_none(),
    field("escrow_id", &OrderKey::escrow_id).skip_if_none(),
    field("match_type", &OrderKey::match_type).null_as_default()));

// Both sides are written, as null when absent.
MORVANE_CBOR_DEFINE(BookOrderMatch, record<BookOrderMatch>("BookOrderMatch",
    field("maker", &BookOrderMatch::maker),
    field("taker", &BookOrderMatch::taker)));

}  // namespace morvane::schema_tx
