/*
 * Builds the filled-in records that the schema_tx tests encode and compare, the larger ones out of
 * the smaller. Values are given by position, so a change in a record's field order has to be
 * followed here. The using directive also passes the transfer and escrow helpers on to code that
 * opens this namespace.
 */
#pragma once
// Values with every field present for the order and portfolio records, on top of the
// transfer, escrow, record element and shielded samples.

#include <climits>

#include "schema_transaction/support/samples.hpp"
#include "schema_tx/finance/order.hpp"
#include "schema_tx/finance/portfolio.hpp"

namespace morvane::schema_tx::testing {

using namespace schema_transaction::testing;

// Three different amounts, so that two swapped fields would show in the bytes.
inline LiquidityBucket full_bucket() {
    return LiquidityBucket{schema_base::Amount{1, 0}, schema_base::Amount{2, 0}, schema_base::Amount{3, 0}};
}
// One filled bucket and one default bucket, so the list covers both.
inline LiquidityCurve full_curve() { return LiquidityCurve{{full_bucket(), LiquidityBucket{}}}; }

inline TriggerCondition full_trigger() { return TriggerCondition{schema_base::Amount{1, 0}, schema_base::Amount{9, 0}, 2}; }
inline RelativePriceParams full_relative() { return RelativePriceParams{5, schema_base::Amount{1, 5}}; }
inline FeePreference full_fee() { return FeePreference{schema_base::Fraction{1, 1000}}; }

// The limit price is a single bucket here; curve_order replaces it with a curve. The -2 and
// INT_MAX cover a negative number and the top of the int range.
inline BookOrder full_order() {
    return BookOrder{full_escrow(),
                     schema_data_pipeline::CompileRuntimeDatasetReference{key_at(1), std::nullopt},
                     time_at(2),
                     full_trigger(),
                     full_relative(),
                     LimitStrategy{LimitPrice{full_bucket()}},
                     TrailingStop{TrailType{schema_base::Amount{3, 0}}},
                     1,
                     -2,
                     full_fee(),
                     3,
                     4,
                     INT_MAX};
}

// The product is present but default-valued.
inline PortfolioTarget full_target() {
    return PortfolioTarget{key_at(1), schema_currency::ProductId{}, schema_base::Fraction{1, 4}};
}
inline RebalanceParameters full_rebalance() {
    return RebalanceParameters{schema_base::Fraction{1, 100}, schema_base::Fraction{1, 10}, 3600, -1};
}
// The second target is left at its defaults, next to a full one.
inline PortfolioDeclaration full_declaration() {
    return PortfolioDeclaration{full_escrow(), full_rebalance(), 7, {full_target(), PortfolioTarget{}}};
}

}  // namespace morvane::schema_tx::testing
