#pragma once
// Proposed money movements awaiting a human approval: a trade order, a token transfer and
// a payment. Every amount, price, size and leverage is a text, never a number; nothing
// here trades, transfers or pays.

#include <map>
#include <optional>
#include <string>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct CryptoTradeAction {
    std::string exchange;
    std::string symbol;
    std::string side;
    std::string order_type;
    std::string size;
    std::optional<std::string> price;
    std::optional<std::string> leverage;
    bool reduce_only = false;
    std::string time_in_force;
    bool operator==(const CryptoTradeAction&) const = default;
};
MORVANE_CBOR_DECLARE(CryptoTradeAction);

struct CryptoTransferAction {
    std::string chain;
    std::string source_address;
    std::string destination_address;
    std::string amount;
    std::string token;
    std::optional<std::string> memo;
    bool operator==(const CryptoTransferAction&) const = default;
};
MORVANE_CBOR_DECLARE(CryptoTransferAction);

struct PaymentAction {
    std::string provider;
    std::string description;
    std::string currency;
    std::string amount;
    std::string recipient;
    std::map<std::string, std::string> metadata;
    bool operator==(const PaymentAction&) const = default;
};
MORVANE_CBOR_DECLARE(PaymentAction);

}  // namespace morvane::schema_agent
