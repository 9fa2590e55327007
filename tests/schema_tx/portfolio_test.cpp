// Portfolio declarations, targets and rebalance parameters: golden bytes, reads and
// conformance rows.

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "schema_tx/finance/portfolio.hpp"
#include "schema_tx/support/samples.hpp"

namespace morvane::schema_tx {
namespace {

using namespace testing;

// Checks the CBOR form of portfolio declarations, their targets and their rebalance parameters. In
// a declaration the rebalance record and the risk tolerance are written even when unset, as null
// and 0, while an absent escrow transfer and an empty target list leave no entry. The cases build
// on these fixed parts, vary one field at a time, and pin the integer widths. Reading is less
// uniform: null is accepted for optional records and lists but refused for the risk tolerance.
const std::string REBALANCE_NULL = text_hex("rebalance_parameters") + "f6";
const std::string RISK_TOLERANCE = text_hex("risk_tolerance");
const std::string TARGETS = text_hex("portfolio_target");
const std::string REBALANCE_INTERVAL = text_hex("rebalance_interval");
const std::string FEE_TOLERANCE = text_hex("fee_tolerance");
// The two integers are written even at 0, while an unset tolerance band or minimum trade size is
// left out, hence two entries rather than four.
const std::string DEFAULT_REBALANCE =
    "a2 72 72 65 62 61 6c 61 6e 63 65 5f 69 6e 74 65 72 76 61 6c 00 6d 66 65 65 5f 74 6f 6c 65 72 61 6e 63 65 00";

// As each number is the record's field count, adding a field means raising it here and extending
// the matching full sample.
TEST(PortfolioRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<PortfolioDeclaration>{"struct PortfolioDeclaration", full_declaration(), 4});
    check_conformance(ConformanceCase<PortfolioTarget>{"struct PortfolioTarget", full_target(), 3});
    check_conformance(ConformanceCase<RebalanceParameters>{"struct RebalanceParameters", full_rebalance(), 4});
}

// Leaves everything else at its default, so the encoding differs from that of a default
// declaration only in the last value.
PortfolioDeclaration with_risk(std::int32_t risk) {
    PortfolioDeclaration d;
    d.risk_tolerance = risk;
    return d;
}

TEST(PortfolioRecords, GoldenEncodings) {
    const PortfolioDeclaration full = full_declaration();
    PortfolioDeclaration one_target;
    // A target with nothing set still counts as an element: it is written as a0 in a list of one,
    // and the list then gets its own entry.
    one_target.portfolio_target = {PortfolioTarget{}};
    PortfolioDeclaration targets_only = full;
    // Dropping only the escrow transfer lowers the header from a4 to a3 and must leave the
    // remaining entries as they were.
    targets_only.escrow_transfer.reset();
    PortfolioDeclaration two_targets;
    two_targets.portfolio_target = {PortfolioTarget{}, PortfolioTarget{}};
    RebalanceParameters min_trade;
    min_trade.min_trade_size = schema_base::Fraction{1, 10};
    // The full declaration holds two targets, a complete one and an empty one, hence the list
    // header 82 and the closing a0.
    const std::string targets = TARGETS + "82" + written(full_target()) + "a0";
    // The smallest integer shares its last four bytes with the largest: -1 - 2147483647 is
    // -2147483648, so only the leading byte tells 3a from 1a.
    check_goldens({
        {"default declaration", written(PortfolioDeclaration{}), "a2" + REBALANCE_NULL + RISK_TOLERANCE + "00"},
        {"one empty target", written(one_target), "a3" + REBALANCE_NULL + RISK_TOLERANCE + "00" + TARGETS + "81 a0"},
        {"targets without escrow", written(targets_only),
         "a3" + text_hex("rebalance_parameters") + written(full_rebalance()) + RISK_TOLERANCE + "07" + targets},
        {"every declaration field", written(full),
         "a4" + text_hex("escrow_transfer") + written(*full.escrow_transfer) + text_hex("rebalance_parameters") +
             written(full_rebalance()) + RISK_TOLERANCE + "07" + targets},
        {"risk -1", written(with_risk(-1)), "a2" + REBALANCE_NULL + RISK_TOLERANCE + "20"},
        {"risk 24", written(with_risk(24)), "a2" + REBALANCE_NULL + RISK_TOLERANCE + "18 18"},
        {"risk max", written(with_risk(INT_MAX)), "a2" + REBALANCE_NULL + RISK_TOLERANCE + "1a 7f ff ff ff"},
        {"risk min", written(with_risk(INT_MIN)), "a2" + REBALANCE_NULL + RISK_TOLERANCE + "3a 7f ff ff ff"},
        {"two empty targets", written(two_targets), "a3" + REBALANCE_NULL + RISK_TOLERANCE + "00" + TARGETS + "82 a0 a0"},
        {"default rebalance", written(RebalanceParameters{}), DEFAULT_REBALANCE},
        {"only a minimum trade size", written(min_trade),
         "a3" + text_hex("min_trade_size") + written(*min_trade.min_trade_size) + REBALANCE_INTERVAL + "00" +
             FEE_TOLERANCE + "00"},
    });
    EXPECT_EQ(to_cbor(PortfolioDeclaration{})->size(), 39u);
    // The target list adds 19 bytes to the default 39: 17 for its key, 1 for the list header and 1
    // for the empty target.
    EXPECT_EQ(to_cbor(one_target)->size(), 58u);
    EXPECT_EQ(to_cbor(RebalanceParameters{})->size(), 36u);

    // An indefinite target list, and a present rebalance map of defaults, are written back
    // as a definite list and as the full map, not as null.
    const auto read = from_cbor<PortfolioDeclaration>(
        hex("a2" + TARGETS + "9f a0 a0 ff" + text_hex("rebalance_parameters") + "a0"));
    // Both the error text and the dereference below depend on this check, so it has to end the
    // test on failure.
    ASSERT_TRUE(read.has_value()) << read.error().display();
    // The input names the targets first, yet the output follows field order, and the missing risk
    // tolerance appears as 0. Passing both sides through hex and to_hex evens out the spacing of
    // the joined literals.
    EXPECT_EQ(written(*read), to_hex(hex("a3" + text_hex("rebalance_parameters") + DEFAULT_REBALANCE + RISK_TOLERANCE +
                                         "00" + TARGETS + "82 a0 a0")));
}

TEST(PortfolioRecords, Reads) {
    // Shared by the map and the array form, since a null risk tolerance must fail with the same
    // message in both.
    const std::string risk_null = "invalid type: null, expected i32";
    PortfolioDeclaration risk_7;
    risk_7.risk_tolerance = 7;
    // In the array form the third element is the risk tolerance, so 83 f6 f6 07 skips two optional
    // records and sets it to 7. The fourth field, the target list, is not supplied and stays
    // empty.
    check_reads<PortfolioDeclaration>({
        {"a1" + RISK_TOLERANCE + "f6", std::nullopt, risk_null},
        {"a1" + RISK_TOLERANCE + "1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"83 f6 f6 07", risk_7},
        {"83 f6 f6 f6", std::nullopt, risk_null},
        {"a1" + TARGETS + "81 f6", std::nullopt, "invalid type: null, expected struct PortfolioTarget"},
        {"a1" + TARGETS + "f7", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + TARGETS + "a0", std::nullopt, "invalid type: map, expected a sequence"},
        {"a1" + TARGETS + "f6", PortfolioDeclaration{}},
    });
    RebalanceParameters interval_5;
    interval_5.rebalance_interval = 5;
    // The interval is the third field, after two optional ones that accept null. It is held to the
    // signed 32-bit range, so 2147483648 is refused.
    check_reads<RebalanceParameters>({
        {"a1" + text_hex("tolerance_band") + "05", std::nullopt, "invalid type: integer `5`, expected struct Fraction"},
        {"a1" + REBALANCE_INTERVAL + "1a 80 00 00 00", std::nullopt,
         "invalid value: integer `2147483648`, expected i32"},
        {"83 f6 f6 05", interval_5},
    });
}

}  // namespace
}  // namespace morvane::schema_tx
