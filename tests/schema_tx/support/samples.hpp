#pragma once
// Values with every field present for the finance records, on top of the transfer and
// escrow samples.

#include "schema_transaction/support/samples.hpp"
#include "schema_tx/finance/order.hpp"

namespace morvane::schema_tx::testing {

using namespace schema_transaction::testing;

inline LiquidityBucket full_bucket() {
    return LiquidityBucket{schema_base::Amount{1, 0}, schema_base::Amount{2, 0}, schema_base::Amount{3, 0}};
}
inline LiquidityCurve full_curve() { return LiquidityCurve{{full_bucket(), LiquidityBucket{}}}; }

}  // namespace morvane::schema_tx::testing
