/*
 * Defines the CBOR form of a limit price, from the strategy record through the two-way union to
 * the buckets.
 */
#include "schema_tx/finance/limit_strategy.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

// Absent amounts are left out, so a missing bound stays distinct from a bound of zero.
MORVANE_CBOR_DEFINE(LiquidityBucket, record<LiquidityBucket>("LiquidityBucket",
    field("min_price_output_amount", &LiquidityBucket::min_price_output_amount).skip_if_none(),
    field("min_fill_amount", &LiquidityBucket::min_fill_amount).skip_if_none(),
    field("max_fill_amount", &LiquidityBucket::max_fill_amount).skip_if_none()));

// An empty curve writes no buckets field, and a null one reads as an empty list.
MORVANE_CBOR_DEFINE(LiquidityCurve, record<LiquidityCurve>("LiquidityCurve",
    field("buckets", &LiquidityCurve::buckets).skip_if_empty().null_as_default()));

MORVANE_CBOR_DEFINE(LimitPrice, variants<LimitPrice>("LimitPrice",
    newtype<0>("LimitPriceBucket"),
    newtype<1>("PriceLiquidityCurve")));

// An absent price is written as null.
MORVANE_CBOR_DEFINE(LimitStrategy, record<LimitStrategy>("LimitStrategy",
    field("limit_price", &LimitStrategy::limit_price)));

}  // namespace morvane::schema_tx
