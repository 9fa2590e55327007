/*
 * Binds the currency records to their CBOR names.
 */
#include "schema_currency/currency.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_currency {

MORVANE_CBOR_DEFINE(Token, record<Token>("Token",
    field("network", &Token::network),
    field("contract_address", &Token::contract_address)));

// Fiat and Crypto both hold a 32-bit integer, so the variant name alone tells a fiat 840 from a
// crypto 840 when read back.
MORVANE_CBOR_DEFINE(Currency, variants<Currency>("Currency",
    newtype<Currency::FIAT>("Fiat"),
    newtype<Currency::CRYPTO>("Crypto"),
    newtype<Currency::TOKEN>("Token"),
    newtype<Currency::PRIMARY_KEY_ID>("PrimaryKeyId")));

MORVANE_CBOR_DEFINE(CurrencyId, record<CurrencyId>("CurrencyId",
    field("currency", &CurrencyId::currency)));

}  // namespace morvane::schema_currency
