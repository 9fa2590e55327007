#pragma once
// A product, identified by its currency. Held by transfers and portfolio targets.

#include <optional>

#include "schema_base/record.hpp"
#include "schema_currency/currency.hpp"

namespace morvane::schema_currency {

struct ProductId {
    std::optional<CurrencyId> currency_id;
    bool operator==(const ProductId&) const = default;
};
MORVANE_CBOR_DECLARE(ProductId);

}  // namespace morvane::schema_currency
