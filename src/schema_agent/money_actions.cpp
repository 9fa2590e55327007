/*
 * Gives the trade, transfer and payment proposals their codecs, which the `Action` variant uses as
 * payloads. Because amounts stay texts from struct to wire, no rounding happens on the way, and
 * equality is by spelling: "1.10" and "1.1" differ.
 */
#include "schema_agent/money_actions.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// Every field is always written; absent optionals as null.
MORVANE_CBOR_DEFINE(CryptoTradeAction, record<CryptoTradeAction>("CryptoTradeAction",
    field("exchange", &CryptoTradeAction::exchange),
    field("symbol", &CryptoTradeAction::symbol),
    field("side", &CryptoTradeAction::side),
    field("order_type", &CryptoTradeAction::order_type),
    field("size", &CryptoTradeAction::size),
    field("price", &CryptoTradeAction::price),
    field("leverage", &CryptoTradeAction::leverage),
    field("reduce_only", &CryptoTradeAction::reduce_only),
    field("time_in_force", &CryptoTradeAction::time_in_force)));

// An absent `memo` is written as null and differs from a present empty one.
MORVANE_CBOR_DEFINE(CryptoTransferAction, record<CryptoTransferAction>("CryptoTransferAction",
    field("chain", &CryptoTransferAction::chain),
    field("source_address", &CryptoTransferAction::source_address),
    field("destination_address", &CryptoTransferAction::destination_address),
    field("amount", &CryptoTransferAction::amount),
    field("token", &CryptoTransferAction::token),
    field("memo", &CryptoTransferAction::memo)));

// `metadata` is a sorted map with unique keys, so the order in which entries were added is lost
// and does not affect equality. It has no absent state, only empty.
MORVANE_CBOR_DEFINE(PaymentAction, record<PaymentAction>("PaymentAction",
    field("provider", &PaymentAction::provider),
    field("description", &PaymentAction::description),
    field("currency", &PaymentAction::currency),
    field("amount", &PaymentAction::amount),
    field("recipient", &PaymentAction::recipient),
    field("metadata", &PaymentAction::metadata)));

}  // namespace morvane::schema_agent
