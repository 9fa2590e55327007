/*
 * Defines the CBOR form of a portfolio declaration, its rebalance settings and its list of
 * weighted targets.
 */
#include "schema_tx/finance/portfolio.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

// The two fractions are left out when absent, while the two integers are written even at 0 and
// accept null as 0, unlike risk_tolerance below.
MORVANE_CBOR_DEFINE(RebalanceParameters, record<RebalanceParameters>("RebalanceParameters",
    field("tolerance_band", &RebalanceParameters::tolerance_band).skip_if_none(),
    field("min_trade_size", &RebalanceParameters::min_trade_size).skip_if_none(),
    field("rebalance_interval", &RebalanceParameters::rebalance_interval).null_as_default(),
    field("fee_tolerance", &RebalanceParameters::fee_tolerance).null_as_default()));

// A target with nothing set is an empty record, and a missing weight stays distinct from a weight
// of zero.
MORVANE_CBOR_DEFINE(PortfolioTarget, record<PortfolioTarget>("PortfolioTarget",
    field("portfolio_id", &PortfolioTarget::portfolio_id).skip_if_none(),
    field("product_id", &PortfolioTarget::product_id).skip_if_none(),
    field("weight", &PortfolioTarget::weight).skip_if_none()));

// `rebalance_parameters` is written as null when absent; `risk_tolerance` reads no null.
MORVANE_CBOR_DEFINE(PortfolioDeclaration, record<PortfolioDeclaration>("PortfolioDeclaration",
    field("escrow_transfer", &PortfolioDeclaration::escrow_transfer).skip_if_none(),
    field("rebalance_parameters", &PortfolioDeclaration::rebalance_parameters),
    field("risk_tolerance", &PortfolioDeclaration::risk_tolerance),
    field("portfolio_target", &PortfolioDeclaration::portfolio_target).skip_if_empty().null_as_default()));

}  // namespace morvane::schema_tx
