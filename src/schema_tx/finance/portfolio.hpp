#pragma once
// A portfolio declaration: its escrow, how it rebalances, its risk tolerance and the
// products it targets with their weights. Plain data: nothing here rebalances or checks
// that the weights add up.

#include <cstdint>
#include <optional>
#include <vector>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/base/typed_value.hpp"
#include "schema_base/record.hpp"
#include "schema_currency/product.hpp"
#include "schema_transaction/escrow.hpp"

namespace morvane::schema_tx {

struct RebalanceParameters {
    std::optional<schema_base::Fraction> tolerance_band;
    std::optional<schema_base::Fraction> min_trade_size;
    std::int32_t rebalance_interval = 0;
    std::int32_t fee_tolerance = 0;
    bool operator==(const RebalanceParameters&) const = default;
};
MORVANE_CBOR_DECLARE(RebalanceParameters);

struct PortfolioTarget {
    std::optional<primary_key::PrimaryKeyId> portfolio_id;
    std::optional<schema_currency::ProductId> product_id;
    std::optional<schema_base::Fraction> weight;
    bool operator==(const PortfolioTarget&) const = default;
};
MORVANE_CBOR_DECLARE(PortfolioTarget);

struct PortfolioDeclaration {
    std::optional<schema_transaction::EscrowTransfer> escrow_transfer;
    std::optional<RebalanceParameters> rebalance_parameters;
    std::int32_t risk_tolerance = 0;  // null is refused here, a missing key reads as 0
    std::vector<PortfolioTarget> portfolio_target;
    bool operator==(const PortfolioDeclaration&) const = default;
};
MORVANE_CBOR_DECLARE(PortfolioDeclaration);

}  // namespace morvane::schema_tx
