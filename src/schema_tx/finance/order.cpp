/*
 * Defines the CBOR form of a book order and of the small policy records it holds. When absent, an
 * optional member is either left out or written as null, as its own field entry decides, while the
 * integer codes are written even at 0 and read null as 0. The order of the entries sets their
 * index, so moving one changes the format.
 */
#include "schema_tx/finance/order.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_tx {

// A trigger with only a lower bound writes trigger_min_price and trigger_reference_point, and no
// upper bound.
MORVANE_CBOR_DEFINE(TriggerCondition, record<TriggerCondition>("TriggerCondition",
    field("trigger_min_price", &TriggerCondition::trigger_min_price).skip_if_none(),
    field("trigger_max_price", &TriggerCondition::trigger_max_price).skip_if_none(),
    field("trigger_reference_point", &TriggerCondition::trigger_reference_point).null_as_default()));

MORVANE_CBOR_DEFINE(RelativePriceParams, record<RelativePriceParams>("RelativePriceParams",
    field("track", &RelativePriceParams::track).null_as_default(),
    field("min_offset_price", &RelativePriceParams::min_offset_price).skip_if_none()));

// A preference without a rate writes an empty record, which differs from the null BookOrder writes
// for no preference.
MORVANE_CBOR_DEFINE(FeePreference, record<FeePreference>("FeePreference",
    field("max_fee_rate", &FeePreference::max_fee_rate).skip_if_none()));

// The first three are left out when absent; the policy records are written as null.
MORVANE_CBOR_DEFINE(BookOrder, record<BookOrder>("BookOrder",
    field("escrow_transfer", &BookOrder::escrow_transfer).skip_if_none(),
    field("execute_restrictions", &BookOrder::execute_restrictions).skip_if_none(),
    field("expiration_time", &BookOrder::expiration_time).skip_if_none(),
    field("trigger_condition", &BookOrder::trigger_condition),
    field("relative_price_params", &BookOrder::relative_price_params),
    field("limit_strategy", &BookOrder::limit_strategy),
    field("trailing_stop", &BookOrder::trailing_stop),
    field("order_match_policy", &BookOrder::order_match_policy).null_as_default(),
    field("self_policy", &BookOrder::self_policy).null_as_default(),
    field("fee_preference", &BookOrder::fee_preference),
    field("fill_policy", &BookOrder::fill_policy).null_as_default(),
    field("execution_strategy", &BookOrder::execution_strategy).null_as_default(),
    field("strict_order_type", &BookOrder::strict_order_type).null_as_default()));

}  // namespace morvane::schema_tx
