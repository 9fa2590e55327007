#pragma once
// The limit price of a book order: one liquidity bucket (a minimum output price with a
// fill range) or a curve of buckets. Plain data: nothing orders, merges or checks buckets.

#include <optional>
#include <variant>
#include <vector>

#include "schema_base/base/typed_value.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_tx {

struct LiquidityBucket {
    std::optional<schema_base::Amount> min_price_output_amount;
    std::optional<schema_base::Amount> min_fill_amount;
    std::optional<schema_base::Amount> max_fill_amount;
    bool operator==(const LiquidityBucket&) const = default;
};
MORVANE_CBOR_DECLARE(LiquidityBucket);

struct LiquidityCurve {
    std::vector<LiquidityBucket> buckets;  // in wire order
    bool operator==(const LiquidityCurve&) const = default;
};
MORVANE_CBOR_DECLARE(LiquidityCurve);

// Variant LimitPriceBucket or PriceLiquidityCurve; both carry a payload.
struct LimitPrice : std::variant<LiquidityBucket, LiquidityCurve> {
    using variant::variant;
    bool operator==(const LimitPrice& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};
MORVANE_CBOR_DECLARE(LimitPrice);

// A strategy without a price is present all the same: it differs from no strategy.
struct LimitStrategy {
    std::optional<LimitPrice> limit_price;
    bool operator==(const LimitStrategy&) const = default;
};
MORVANE_CBOR_DECLARE(LimitStrategy);

}  // namespace morvane::schema_tx
