#pragma once
// A book order: its escrow, the datasets that may restrict its execution, its expiry,
// the trigger, relative-price, limit, trailing-stop and fee policies, and five integer
// codes (match, self, fill, execution policies and the order type) that travel as bare
// numbers. Plain data: nothing here prices, matches or checks an order.

#include <cstdint>
#include <optional>

#include "schema_base/base/metadata.hpp"
#include "schema_base/base/typed_value.hpp"
#include "schema_base/record.hpp"
#include "schema_data_pipeline/compile_runtime_reference.hpp"
#include "schema_transaction/escrow.hpp"
#include "schema_tx/finance/limit_strategy.hpp"
#include "schema_tx/finance/trailing_stop.hpp"

namespace morvane::schema_tx {

struct TriggerCondition {
    std::optional<schema_base::Amount> trigger_min_price;
    std::optional<schema_base::Amount> trigger_max_price;
    std::int32_t trigger_reference_point = 0;
    bool operator==(const TriggerCondition&) const = default;
};
MORVANE_CBOR_DECLARE(TriggerCondition);

struct RelativePriceParams {
    std::int32_t track = 0;
    std::optional<schema_base::Amount> min_offset_price;
    bool operator==(const RelativePriceParams&) const = default;
};
MORVANE_CBOR_DECLARE(RelativePriceParams);

// A preference without a rate is present all the same: it differs from no preference.
struct FeePreference {
    std::optional<schema_base::Fraction> max_fee_rate;
    bool operator==(const FeePreference&) const = default;
};
MORVANE_CBOR_DECLARE(FeePreference);

struct BookOrder {
    std::optional<schema_transaction::EscrowTransfer> escrow_transfer;
    std::optional<schema_data_pipeline::CompileRuntimeDatasetReference> execute_restrictions;
    std::optional<schema_base::TimeData> expiration_time;
    std::optional<TriggerCondition> trigger_condition;
    std::optional<RelativePriceParams> relative_price_params;
    std::optional<LimitStrategy> limit_strategy;
    std::optional<TrailingStop> trailing_stop;
    std::int32_t order_match_policy = 0;
    std::int32_t self_policy = 0;
    std::optional<FeePreference> fee_preference;
    std::int32_t fill_policy = 0;
    std::int32_t execution_strategy = 0;
    std::int32_t strict_order_type = 0;
    bool operator==(const BookOrder&) const = default;
};
MORVANE_CBOR_DECLARE(BookOrder);

}  // namespace morvane::schema_tx
