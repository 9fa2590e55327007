// Currencies, tokens and product identifiers: golden encodings, one conformance row per
// record, and the reading rules of the Currency union (map, array and bare forms).

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "schema_base/record_codec.hpp"
#include "schema_base/support/conformance.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_currency/currency.hpp"
#include "schema_currency/product.hpp"

namespace morvane::schema_currency {

// How transfers and portfolio targets hold a product: null there means "no product".
struct ProductHolder {
    // Keeps two cases apart: no product at all, and a product that is present but has no currency.
    std::optional<ProductId> product_id;
    bool operator==(const ProductHolder&) const = default;
};
MORVANE_CBOR_DECLARE(ProductHolder);
// `null_as_default` turns `f6` into an empty optional. It does not cover `f7`, which goes on to
// the `ProductId` reader and fails there.
MORVANE_CBOR_DEFINE(ProductHolder, record<ProductHolder>("ProductHolder",
    field("product_id", &ProductHolder::product_id).null_as_default()));

namespace {

using schema_base::from_cbor;
using schema_base::to_cbor;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::ConformanceCase;
using schema_base::testing::hex;
using schema_base::testing::text_hex;
using schema_base::testing::to_hex;

// Both helpers pass the same std::int32_t, so the index, not the argument's type, decides between
// fiat and crypto.
Currency fiat(std::int32_t code) { return Currency{std::in_place_index<Currency::FIAT>, code}; }
Currency crypto(std::int32_t code) { return Currency{std::in_place_index<Currency::CRYPTO>, code}; }

address::Address contract() { return address::Address{{0xde, 0xad}, 1, 2, 3}; }

// Each of these holds the text header and the letters, so `FIAT` is "64 46 69 61 74". `hex`
// accepts digits with or without spaces between bytes, which lets the tables write "a1" + FIAT
// directly.
const std::string FIAT = text_hex("Fiat");
const std::string CRYPTO = text_hex("Crypto");
const std::string TOKEN = text_hex("Token");
// A default token still writes both members: `network` as 0 and `contract_address` as null. That
// is 1 byte for the map header, 8 + 1 for the first entry and 17 + 1 for the second, 28 in all.
const char* const DEFAULT_TOKEN =
    "a2 67 6e 65 74 77 6f 72 6b 00 70 63 6f 6e 74 72 61 63 74 5f 61 64 64 72 65 73 73 f6";

// As each record writes a fixed map, the last number of a row is its entry count: two for `Token`,
// one for each of the two wrappers.
TEST(CurrencyRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<Token>{"struct Token", Token{5, contract()}, 2});
    check_conformance(ConformanceCase<CurrencyId>{"struct CurrencyId", CurrencyId{fiat(840)}, 1});
    check_conformance(ConformanceCase<ProductId>{"struct ProductId", ProductId{CurrencyId{crypto(7)}}, 1});
}

// The address and the key are encoded on their own first and pasted into the expected bytes. The
// table thus pins the variant name and framing around them, not their inner layout.
TEST(CurrencyRecords, GoldenEncodings) {
    primary_key::PrimaryKeyId key;
    key.transaction_key_id = primary_key::TransactionKeyId{};
    const auto key_bytes = to_cbor(key);
    ASSERT_TRUE(key_bytes.has_value());
    const auto address_bytes = to_cbor(contract());
    ASSERT_TRUE(address_bytes.has_value());

    // The codes cover different integer widths and signs: 840 is 0x0348 and takes two bytes after
    // `19`, -1 is the single byte `20`, and INT_MIN is stored as -1 - n, which gives `3a 7f ff ff
    // ff`.
    struct Case {
        Currency value;
        std::string bytes;
    } cases[] = {
        {fiat(840), "a1 64 46 69 61 74 19 03 48"},
        {crypto(-1), "a1 66 43 72 79 70 74 6f 20"},
        {crypto(INT_MAX), "a1 66 43 72 79 70 74 6f 1a 7f ff ff ff"},
        {fiat(INT_MIN), "a1 64 46 69 61 74 3a 7f ff ff ff"},
        {Token{}, std::string("a1 65 54 6f 6b 65 6e ") + DEFAULT_TOKEN},
        {Token{-3, contract()},
         "a1 65 54 6f 6b 65 6e a2 67 6e 65 74 77 6f 72 6b 22 70 63 6f 6e 74 72 61 63 74 5f 61 64 64 72 65 73 73 " +
             to_hex(*address_bytes)},
        {key, "a1 6c 50 72 69 6d 61 72 79 4b 65 79 49 64 " + to_hex(*key_bytes)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto bytes = to_cbor(c.value);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(to_hex(*bytes), to_hex(hex(c.bytes)));
        // Reading the written bytes back must give an equal value, so a variant that is written
        // under the wrong name or loses its payload shows here too.
        const auto back = from_cbor<Currency>(*bytes);
        ASSERT_TRUE(back.has_value()) << back.error().display();
        EXPECT_TRUE(*back == c.value);
    }
    EXPECT_EQ(hex(DEFAULT_TOKEN).size(), 28u);

    // Absent members are written as null, never left out.
    EXPECT_EQ(to_hex(*to_cbor(CurrencyId{fiat(1)})), "a1 68 63 75 72 72 65 6e 63 79 a1 64 46 69 61 74 01");
    // A missing currency is a null inside the one-entry map, so the map header stays `a1` whether
    // or not the member is set.
    EXPECT_EQ(to_hex(*to_cbor(CurrencyId{})), "a1 68 63 75 72 72 65 6e 63 79 f6");
    EXPECT_EQ(to_hex(*to_cbor(ProductId{})), "a1 6b 63 75 72 72 65 6e 63 79 5f 69 64 f6");
    EXPECT_EQ(to_hex(*to_cbor(Token{})), to_hex(hex(DEFAULT_TOKEN)));
}

TEST(CurrencyRecords, CurrencyReadsEveryEnumForm) {
    // The names stand in index order, from `Fiat` at 0 to `PrimaryKeyId` at 3. That is why `a1 01
    // 07` is crypto 7 and why index 4 is refused.
    const std::string listed = "expected one of `Fiat`, `Crypto`, `Token`, `PrimaryKeyId`";
    // A bare name or index selects a variant but brings no payload, so `FIAT` and `03` alone both
    // fail this way.
    const std::string unit = "invalid type: unit variant, expected newtype variant";
    // One text serves all maps that do not open with exactly `a1`: empty, two entries, indefinite,
    // tagged, or a single entry under the longer header `b8 01`.
    const std::string not_id = "invalid type: map, expected variant identifier";
    // Arrays are less strict about their header than maps: `98 02` and the indefinite `9f` open
    // the array form as `82` does, though a tag in front is refused. Offsets count from the first
    // byte: after `83`, five bytes of `Fiat` and one of payload, the extra element stands at 7. A
    // byte that is not UTF-8 in a name shows as U+FFFD in the error.
    check_reads<Currency>({
        {"a1" + CRYPTO + "07", crypto(7)},
        {"a1 01 07", crypto(7)},
        {"82" + CRYPTO + "07", crypto(7)},
        {"82 01 07", crypto(7)},
        {"9f 01 07 ff", crypto(7)},
        {"a1 44 46 69 61 74 01", fiat(1)},         // the name as a byte string
        {"a1 c1 64 46 69 61 74 01", fiat(1)},      // a tag before the identifier
        {"a1 7f 62 46 69 62 61 74 ff 01", fiat(1)},  // the name as an indefinite text
        {"98 02 01 07", crypto(7)},                // a longer array header still opens the array form
        {"a1 02 a0", Currency{Token{}}},
        {"a1 03 a0", Currency{primary_key::PrimaryKeyId{}}},
        {FIAT, std::nullopt, unit},
        {"03", std::nullopt, unit},
        {"04", std::nullopt, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"a1 04 00", std::nullopt, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"a1" + text_hex("fiat") + "01", std::nullopt, "unknown variant `fiat`, " + listed},
        {"a1 44 66 69 61 ff 01", std::nullopt, "unknown variant `fia\uFFFD`, " + listed},
        {"80", std::nullopt, "array too short at offset 1"},
        {"81" + FIAT, std::nullopt, "array too short at offset 6"},
        {"83" + FIAT + "01 02", std::nullopt, "trailing data at offset 7"},
        {"9f 01 07 00 ff", std::nullopt, "trailing data at offset 4"},
        {"9f 01 07", std::nullopt, "EOF while parsing an array at offset 3"},
        {"a1" + FIAT + "1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1" + FIAT + "fb 3f f0 00 00 00 00 00 00", std::nullopt, "invalid type: floating point `1.0`, expected i32"},
        {"a1" + TOKEN + "f6", std::nullopt, "invalid type: null, expected struct Token"},
        {"a2" + FIAT + "01" + CRYPTO + "02", std::nullopt, not_id},
        {"a0", std::nullopt, not_id},
        {"bf" + FIAT + "01 ff", std::nullopt, not_id},
        {"c1 a1" + FIAT + "01", std::nullopt, not_id},  // only a bare 0xa1 opens the map form
        {"b8 01" + FIAT + "01", std::nullopt, not_id},
        {"c1 82 01 07", std::nullopt, "invalid type: sequence, expected variant identifier"},
        {"f7", std::nullopt, "invalid type: null, expected variant identifier"},
        {"20", std::nullopt, "invalid type: integer `-1`, expected variant identifier"},
        {"9c", std::nullopt, "unassigned type at offset 1"},
        {"", std::nullopt, "EOF while parsing a value"},
    });
}

TEST(CurrencyRecords, CurrencyIdAndTokenReadMissingMembersAsDefaults) {
    const std::string currency = text_hex("currency");
    // The single member may be missing, null or cut off by an empty array, and unknown names are
    // skipped. Null and `f7` differ here: `f6` leaves the currency empty, while `f7` is handed to
    // the `Currency` reader and refused as an identifier.
    check_reads<CurrencyId>({
        {"a0", CurrencyId{}},
        {"80", CurrencyId{}},
        {"81 f6", CurrencyId{}},
        {"a1" + currency + "f6", CurrencyId{}},
        {"a1 00 f6", CurrencyId{}},
        {"a1" + text_hex("other") + "00", CurrencyId{}},
        {"a1 00 a1" + FIAT + "01", CurrencyId{fiat(1)}},
        {"82 f6 f6", std::nullopt, "trailing data at offset 2"},
        {"a2" + currency + "f6" + currency + "f6", std::nullopt, "duplicate field `currency`"},
        {"a1" + currency + "f7", std::nullopt, "invalid type: null, expected variant identifier"},
        {"f6", std::nullopt, "invalid type: null, expected struct CurrencyId"},
        {"05", std::nullopt, "invalid type: integer `5`, expected struct CurrencyId"},
    });
    // `contract_address` may be null, but `network` is a plain integer and null is not read as 0.
    // A skipped value is passed over whole, so the array `82 01 02` under key 2 does no harm,
    // whereas the negative key -1 is no field identifier at all.
    check_reads<Token>({
        {"a0", Token{}},
        {"81 05", Token{5, std::nullopt}},
        {"a1" + text_hex("contract_address") + "f6", Token{}},
        {"a1 02 82 01 02", Token{}},  // an index past the last member is skipped
        {"83 05 f6 00", std::nullopt, "trailing data at offset 3"},
        {"9f 05 f6", std::nullopt, "EOF while parsing an array at offset 3"},
        {"a1" + text_hex("network") + "f6", std::nullopt, "invalid type: null, expected i32"},
        {"a1 20 00", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"05", std::nullopt, "invalid type: integer `5`, expected struct Token"},
        {"f7", std::nullopt, "invalid type: null, expected struct Token"},
    });
}

TEST(CurrencyRecords, ProductIdReadsWithoutCurrency) {
    const std::string currency_id = text_hex("currency_id");
    // The same rules one level up: the only valid index is 0, so key 1 is skipped and a second
    // array element is trailing data. In the nested row each level is a map of its own, from
    // `currency_id` through `currency` to the variant name.
    check_reads<ProductId>({
        {"a0", ProductId{}},
        {"80", ProductId{}},
        {"81 f6", ProductId{}},
        {"a1" + currency_id + "f6", ProductId{}},
        {"a1 00 f6", ProductId{}},
        {"a1" + text_hex("other") + "82 01 02", ProductId{}},
        {"a1 01 00", ProductId{}},
        {"a1" + currency_id + "a1" + text_hex("currency") + "a1" + FIAT + "01", ProductId{CurrencyId{fiat(1)}}},
        {"a2" + currency_id + "f6" + currency_id + "f6", std::nullopt, "duplicate field `currency_id`"},
        {"82 f6 f6", std::nullopt, "trailing data at offset 2"},
        {"9f f6", std::nullopt, "EOF while parsing an array at offset 2"},
        {text_hex("abc"), std::nullopt, "invalid type: string \"abc\", expected struct ProductId"},
        {"05", std::nullopt, "invalid type: integer `5`, expected struct ProductId"},
        {"f7", std::nullopt, "invalid type: null, expected struct ProductId"},
    });
}

TEST(CurrencyRecords, HeldProductIdReadsNullAsNoProduct) {
    const std::string product_id = text_hex("product_id");
    // Null gives a holder without a product, while the empty map `a0` gives one with a default
    // product; the two results must not compare equal. In `81 81 a1 01 07` the outer array is the
    // `ProductId`, the inner one the `CurrencyId`, and the map is the currency with variant index
    // 1 and code 7.
    check_reads<ProductHolder>({
        {"a1" + product_id + "f6", ProductHolder{}},
        {"a1" + product_id + "a0", ProductHolder{ProductId{}}},
        {"a1" + product_id + "81 81 a1 01 07", ProductHolder{ProductId{CurrencyId{crypto(7)}}}},
        {"a1" + product_id + "f7", std::nullopt, "invalid type: null, expected struct ProductId"},
        {"a1" + product_id + "05", std::nullopt, "invalid type: integer `5`, expected struct ProductId"},
    });
}

}  // namespace
}  // namespace morvane::schema_currency
