// Proposed money movements: every amount is a text, a number there fails; absent optional
// texts are written as null and the metadata as a text map.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "schema_agent/money_actions.hpp"
#include "schema_agent/support/records.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// Price, leverage and memo are optional and are all present here, so the samples contain no nulls.
// The amounts are given as texts, "0.5" and "12.50", and the metadata has two keys.
TEST(MoneyActions, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<CryptoTradeAction>{
        "struct CryptoTradeAction", {"ex", "BTC-USD", "buy", "limit", "0.5", "50000", "2", true, "GTC"}, 9});
    check_conformance(ConformanceCase<CryptoTransferAction>{
        "struct CryptoTransferAction", {"eth", "0xa", "0xb", "1.5", "USDC", "rent"}, 6});
    check_conformance(ConformanceCase<PaymentAction>{
        "struct PaymentAction", {"card", "tea", "USD", "12.50", "bob", {{"k", "a"}, {"z", "b"}}}, 6});
}

// An amount that was never set is the empty text 60, not a zero. Only price, leverage and memo may
// be absent and are then f6. The metadata, when empty, is still written, as a0.
TEST(MoneyActions, WriteTheirDefaultsAndAmountsAsTexts) {
    check_defaults({
        default_case<CryptoTradeAction>("trade",
            "a9 68 65786368616e6765 60 66 73796d626f6c 60 64 73696465 60 6a 6f726465725f74797065 60"
            " 64 73697a65 60 65 7072696365 f6 68 6c65766572616765 f6 6b 7265647563655f6f6e6c79 f4"
            " 6d 74696d655f696e5f666f726365 60", 88),
        default_case<CryptoTransferAction>("transfer",
            "a6 65 636861696e 60 6e 736f757263655f61646472657373 60"
            " 73 64657374696e6174696f6e5f61646472657373 60 66 616d6f756e74 60 65 746f6b656e 60 64 6d656d6f f6", 66),
        default_case<PaymentAction>("payment",
            "a6 68 70726f7669646572 60 6b 6465736372697074696f6e 60 68 63757272656e6379 60 66 616d6f756e74 60"
            " 69 726563697069656e74 60 68 6d65746164617461 a0", 63),
    });

    // Assigning "" makes the optional present. Together with the default records below, this shows
    // that an empty text (60) and no text (f6) stay apart when written.
    CryptoTradeAction trade;
    trade.price = "";
    CryptoTransferAction transfer;
    transfer.memo = "";
    // The input names the key k twice, with "a" and then "b". The map keeps the later value, so
    // writing it back gives one entry (a1) and not the two that were read (a2).
    const auto repeated = read<PaymentAction>("a1" + key("metadata") + "a2 61 6b 61 61 61 6b 61 62");
    EXPECT_EQ(repeated.metadata, (std::map<std::string, std::string>{{"k", "b"}}));
    // "12.50" is written as 65, a text of five bytes, followed by its characters, so the trailing
    // zero survives.
    check_entries({
        {"an amount", written(PaymentAction{"", "", "", "12.50", "", {}}), entry("amount", "65 31 32 2e 35 30")},
        {"a repeated metadata key, written once", written(repeated), entry("metadata", "a1 61 6b 61 62")},
        {"no price", written(CryptoTradeAction{}), entry("price", "f6")},
        {"an empty price", written(trade), entry("price", "60")},
        {"no memo", written(CryptoTransferAction{}), entry("memo", "f6")},
        {"an empty memo", written(transfer), entry("memo", "60")},
    });
}

// No number is turned into a text on the way in, neither the integer 18 64 (100) nor the float f9
// 4a 40 (12.5), so an amount is never reformatted by the reader.
TEST(MoneyActions, RefuseWhatTheirFieldsDoNotTake) {
    // The symbol is a byte string holding ff, which is not UTF-8, so it cannot stand in for a text
    // and is an invalid value, not an invalid type. Key 5 is the position of price. A null counts
    // as given, so two nulls for leverage or memo are a duplicate field, although either one alone
    // would leave it absent. Metadata given twice is refused too, even with both maps empty: the
    // maps are not merged, unlike a key repeated inside one map.
    check_errors({
        {"integer reduce_only", read_error<CryptoTradeAction>("a1" + key("reduce_only") + "01"),
         "invalid type: integer `1`, expected a boolean"},
        {"array of metadata", read_error<PaymentAction>("a1" + key("metadata") + "80"),
         "invalid type: sequence, expected a map"},
        {"undefined price", read_error<CryptoTradeAction>("a1" + key("price") + "f7"), "invalid type: null, expected a string"},
        {"undefined memo", read_error<CryptoTransferAction>("a1" + key("memo") + "f7"),
         "invalid type: null, expected a string"},
        {"integer size", read_error<CryptoTradeAction>("a1" + key("size") + "01"), "invalid type: integer `1`, expected a string"},
        {"integer amount", read_error<PaymentAction>("a1" + key("amount") + "18 64"),
         "invalid type: integer `100`, expected a string"},
        {"float amount", read_error<CryptoTransferAction>("a1" + key("amount") + "f9 4a 40"),
         "invalid type: floating point `12.5`, expected a string"},
        {"symbol not UTF-8", read_error<CryptoTradeAction>("a1" + key("symbol") + "41 ff"),
         "invalid value: byte array, expected a string"},
        {"price, then key 5", read_error<CryptoTradeAction>("a2" + key("price") + "60 05 60"), "duplicate field `price`"},
        {"leverage null twice", read_error<CryptoTradeAction>("a2" + key("leverage") + "f6" + key("leverage") + "f6"),
         "duplicate field `leverage`"},
        {"memo null twice", read_error<CryptoTransferAction>("a2" + key("memo") + "f6" + key("memo") + "f6"),
         "duplicate field `memo`"},
        {"metadata twice", read_error<PaymentAction>("a2" + key("metadata") + "a0" + key("metadata") + "a0"),
         "duplicate field `metadata`"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
