/*
 * Defines the CBOR form of an event's typed payload, from the StandardData record through the
 * Standard union down to one envelope and its own union. Each newtype number ties a wire name to
 * the alternative at that position in the header's std::variant, so the two lists have to change
 * together.
 */
#include "schema_tx/core/standard_data.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

// Inserting a name in the middle would renumber those after it; a new alternative goes last, here
// and in the std::variant.
MORVANE_CBOR_DEFINE(Core, variants<Core>("Core",
    newtype<0>("Transfer"),
    newtype<1>("EscrowTransfer"),
    newtype<2>("Dataflow"),
    newtype<3>("TransactionRecordElement"),
    newtype<4>("ObservationMetadata"),
    newtype<5>("DynamicData")));

MORVANE_CBOR_DEFINE(CoreData, record<CoreData>("CoreData",
    field("core", &CoreData::core)));

// The string is what gets written, so renaming Order to match its type BookOrder would change the
// wire form.
MORVANE_CBOR_DEFINE(Finance, variants<Finance>("Finance",
    newtype<0>("Order"),
    newtype<1>("BookOrderMatch"),
    newtype<2>("Fulfillment"),
    newtype<3>("Swap"),
    newtype<4>("SwapFulfillment")));

MORVANE_CBOR_DEFINE(FinanceData, record<FinanceData>("FinanceData",
    field("finance", &FinanceData::finance)));

MORVANE_CBOR_DEFINE(Portfolio, variants<Portfolio>("Portfolio",
    newtype<0>("Declaration"),
    newtype<1>("Target")));

MORVANE_CBOR_DEFINE(PortfolioData, record<PortfolioData>("PortfolioData",
    field("portfolio", &PortfolioData::portfolio)));

MORVANE_CBOR_DEFINE(Stake, variants<Stake>("Stake",
    newtype<0>("Declaration"),
    newtype<1>("Withdrawal")));

MORVANE_CBOR_DEFINE(StakeData, record<StakeData>("StakeData",
    field("stake", &StakeData::stake)));

MORVANE_CBOR_DEFINE(Standard, variants<Standard>("Standard",
    newtype<0>("CoreData"),
    newtype<1>("FinanceData"),
    newtype<2>("PortfolioData"),
    newtype<3>("StakeData")));

MORVANE_CBOR_DEFINE(StandardData, record<StandardData>("StandardData",
    field("standard", &StandardData::standard)));

}  // namespace morvane::schema_tx
