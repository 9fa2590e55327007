/*
 * Binds the product record's one optional member to its CBOR key.
 */
#include "schema_currency/product.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_currency {

MORVANE_CBOR_DEFINE(ProductId, record<ProductId>("ProductId",
    field("currency_id", &ProductId::currency_id)));

}  // namespace morvane::schema_currency
