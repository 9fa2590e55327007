#pragma once
// Which currency something is counted in. Only carried inside other records (a product
// identifier holds a CurrencyId); there is no arithmetic or conversion here.
//
// The integer codes (fiat, crypto, network) are plain 32-bit values: this system names
// none of them and checks no range beyond 32 bits.

#include <cstdint>
#include <optional>
#include <variant>

#include "address/address.hpp"
#include "primary_key/primary_key_id.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_currency {

// A token on a network, with its contract address when known.
struct Token {
    std::int32_t network = 0;
    std::optional<address::Address> contract_address;
    bool operator==(const Token&) const = default;
};
MORVANE_CBOR_DECLARE(Token);

// One of: a fiat code, a crypto code, a token, or a currency named by a primary key.
// Fiat and Crypto share their payload type, so build them by index:
//   Currency{std::in_place_index<Currency::FIAT>, 840}
struct Currency : std::variant<std::int32_t, std::int32_t, Token, primary_key::PrimaryKeyId> {
    using variant::variant;
    static constexpr std::size_t FIAT = 0;
    static constexpr std::size_t CRYPTO = 1;
    static constexpr std::size_t TOKEN = 2;
    static constexpr std::size_t PRIMARY_KEY_ID = 3;
    bool operator==(const Currency& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};
MORVANE_CBOR_DECLARE(Currency);

struct CurrencyId {
    std::optional<Currency> currency;
    bool operator==(const CurrencyId&) const = default;
};
MORVANE_CBOR_DECLARE(CurrencyId);

}  // namespace morvane::schema_currency
