#pragma once
// The typed payload of an operation event: `StandardData` selects one of four domain
// envelopes (core, finance, portfolio, stake), and each envelope holds one record of its
// domain. Every envelope is a record of one optional union, always written (null when
// absent); every union is written as {variant name: payload}. The variants' order is
// their index on the wire.
//
// A variant name says which record it holds only together with its envelope: `Order`
// holds a `BookOrder`, and `Declaration` is a portfolio declaration under `portfolio` and
// a stake declaration under `stake`.

#include <optional>
#include <variant>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/dataflow.hpp"
#include "schema_observation/observation.hpp"
#include "schema_transaction/escrow.hpp"
#include "schema_transaction/transaction_record_element.hpp"
#include "schema_transaction/transfer.hpp"
#include "schema_tx/core/dynamic_data.hpp"
#include "schema_tx/finance/order.hpp"
#include "schema_tx/finance/order_fulfillment.hpp"
#include "schema_tx/finance/order_match.hpp"
#include "schema_tx/finance/portfolio.hpp"
#include "schema_tx/finance/stake.hpp"
#include "schema_tx/finance/swap.hpp"

namespace morvane::schema_tx {

// Compares the held variants, as the records inside them do.
#define MORVANE_TX_UNION_EQUALS(Union)                                                   \
    bool operator==(const Union& other) const {                                          \
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other); \
    }

struct Core : std::variant<schema_transaction::Transfer, schema_transaction::EscrowTransfer,
                           schema_data_pipeline::Dataflow, schema_transaction::TransactionRecordElement,
                           schema_observation::ObservationMetadata, DynamicData> {
    using variant::variant;
    MORVANE_TX_UNION_EQUALS(Core)
};
MORVANE_CBOR_DECLARE(Core);

struct CoreData {
    std::optional<Core> core;
    bool operator==(const CoreData&) const = default;
};
MORVANE_CBOR_DECLARE(CoreData);

struct Finance : std::variant<BookOrder, BookOrderMatch, Fulfillment, Swap, SwapFulfillment> {
    using variant::variant;
    MORVANE_TX_UNION_EQUALS(Finance)
};
MORVANE_CBOR_DECLARE(Finance);

struct FinanceData {
    std::optional<Finance> finance;
    bool operator==(const FinanceData&) const = default;
};
MORVANE_CBOR_DECLARE(FinanceData);

struct Portfolio : std::variant<PortfolioDeclaration, PortfolioTarget> {
    using variant::variant;
    MORVANE_TX_UNION_EQUALS(Portfolio)
};
MORVANE_CBOR_DECLARE(Portfolio);

struct PortfolioData {
    std::optional<Portfolio> portfolio;
    bool operator==(const PortfolioData&) const = default;
};
MORVANE_CBOR_DECLARE(PortfolioData);

struct Stake : std::variant<StakeDeclaration, StakeWithdrawal> {
    using variant::variant;
    MORVANE_TX_UNION_EQUALS(Stake)
};
MORVANE_CBOR_DECLARE(Stake);

struct StakeData {
    std::optional<Stake> stake;
    bool operator==(const StakeData&) const = default;
};
MORVANE_CBOR_DECLARE(StakeData);

struct Standard : std::variant<CoreData, FinanceData, PortfolioData, StakeData> {
    using variant::variant;
    MORVANE_TX_UNION_EQUALS(Standard)
};
MORVANE_CBOR_DECLARE(Standard);

struct StandardData {
    std::optional<Standard> standard;
    bool operator==(const StandardData&) const = default;
};
MORVANE_CBOR_DECLARE(StandardData);

#undef MORVANE_TX_UNION_EQUALS

}  // namespace morvane::schema_tx
