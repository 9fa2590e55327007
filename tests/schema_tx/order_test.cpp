// Book orders with their trigger, relative-price and fee policies: golden bytes, reads
// and conformance rows.

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "schema_tx/finance/order.hpp"
#include "schema_tx/support/samples.hpp"

namespace morvane::schema_tx {
namespace {

using namespace testing;

// Checks the CBOR form of book orders and of their trigger, relative-price and fee records. An
// order has 13 fields: the first three are left out when unset, and the other ten are written
// every time, as null or 0 if need be. The expected bytes therefore share one builder for the ten
// fixed entries, and each case adds its leading fields and the matching map header. The read cases
// cover nulls, wrong types and the array form.
TEST(BookOrderRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<BookOrder>{"struct BookOrder", full_order(), 13});
    check_conformance(ConformanceCase<TriggerCondition>{"struct TriggerCondition", full_trigger(), 3});
    check_conformance(ConformanceCase<RelativePriceParams>{"struct RelativePriceParams", full_relative(), 2});
    check_conformance(ConformanceCase<FeePreference>{"struct FeePreference", full_fee(), 1});
}

// The default order's ten entries, with `order_match_policy` as given.
std::string order_entries(const char* match_policy) {
    // Five records are null and five codes are 0 by default. The sequence is the wire order, so it
    // must follow the order in which the fields are written; only the match policy varies between
    // cases.
    return text_hex("trigger_condition") + "f6" + text_hex("relative_price_params") + "f6" + text_hex("limit_strategy") +
           "f6" + text_hex("trailing_stop") + "f6" + text_hex("order_match_policy") + match_policy +
           text_hex("self_policy") + "00" + text_hex("fee_preference") + "f6" + text_hex("fill_policy") + "00" +
           text_hex("execution_strategy") + "00" + text_hex("strict_order_type") + "00";
}

// The policy sits in the middle of the fixed entries, so a wrong integer width would shift all
// that follows it.
BookOrder with_match_policy(std::int32_t policy) {
    BookOrder o;
    o.order_match_policy = policy;
    return o;
}

TEST(BookOrderRecords, GoldenEncodings) {
    const BookOrder full = full_order();
    // One leading field raises the entry count from 10 to 11, so the header goes from aa to ab.
    BookOrder expiring;
    expiring.expiration_time = time_at(2);
    // Copied from the expiring order, so with the two fields below all three leading fields are
    // set: 13 entries, header ad.
    BookOrder leading = expiring;
    leading.escrow_transfer = full.escrow_transfer;
    leading.execute_restrictions = full.execute_restrictions;
    check_goldens({
        {"default order", written(BookOrder{}), "aa" + order_entries("00")},
        {"only the expiration time", written(expiring),
         "ab" + text_hex("expiration_time") + written(time_at(2)) + order_entries("00")},
        {"all three leading fields", written(leading),
         "ad" + text_hex("escrow_transfer") + written(*full.escrow_transfer) + text_hex("execute_restrictions") +
             written(*full.execute_restrictions) + text_hex("expiration_time") + written(time_at(2)) +
             order_entries("00")},
        {"policy -1", written(with_match_policy(-1)), "aa" + order_entries("20")},
        {"policy max", written(with_match_policy(INT_MAX)), "aa" + order_entries("1a 7f ff ff ff")},
        {"default trigger", written(TriggerCondition{}),
         "a1 77 74 72 69 67 67 65 72 5f 72 65 66 65 72 65 6e 63 65 5f 70 6f 69 6e 74 00"},
        {"track 5", written(RelativePriceParams{5, std::nullopt}), "a1 65 74 72 61 63 6b 05"},
        {"track 300", written(RelativePriceParams{300, std::nullopt}), "a1 65 74 72 61 63 6b 19 01 2c"},
        {"preference without rate", written(FeePreference{}), "a0"},
    });
    // The ten keys and their one-byte values take 174 bytes, plus one for the map header.
    EXPECT_EQ(to_cbor(BookOrder{})->size(), 175u);
    EXPECT_EQ(to_cbor(TriggerCondition{})->size(), 26u);
}

TEST(BookOrderRecords, Reads) {
    // Sets the first eight fields in wire order, to match the eight-element array below. Its seven
    // a0 items give present records full of defaults, which differ from absent ones, and the final
    // 07 lands in the match policy. The five fields after it keep their defaults.
    BookOrder eight;
    eight.escrow_transfer = schema_transaction::EscrowTransfer{};
    eight.execute_restrictions = schema_data_pipeline::CompileRuntimeDatasetReference{};
    eight.expiration_time = schema_base::TimeData{};
    eight.trigger_condition = TriggerCondition{};
    eight.relative_price_params = RelativePriceParams{};
    eight.limit_strategy = LimitStrategy{};
    eight.trailing_stop = TrailingStop{};
    eight.order_match_policy = 7;
    // An order itself cannot be null, but null for one of its optional records, or for the match
    // policy, gives the default.
    check_reads<BookOrder>({
        {"f6", std::nullopt, "invalid type: null, expected struct BookOrder"},
        {"05", std::nullopt, "invalid type: integer `5`, expected struct BookOrder"},
        {"a1" + text_hex("order_match_policy") + "f6", BookOrder{}},
        {"a1" + text_hex("escrow_transfer") + "f6", BookOrder{}},
        {"88 a0 a0 a0 a0 a0 a0 a0 07", eight},
        {"a1" + text_hex("trigger_condition") + "f7", std::nullopt,
         "invalid type: null, expected struct TriggerCondition"},
    });
    // The reference point is the third element of a trigger, so two nulls must come before it in
    // the array form.
    TriggerCondition reference_4;
    reference_4.trigger_reference_point = 4;
    check_reads<TriggerCondition>({{"83 f6 f6 04", reference_4}});
    // The value is one more than the largest 32-bit signed integer, and must be refused rather
    // than wrapped to a negative number.
    check_reads<RelativePriceParams>({
        {"a1" + text_hex("track") + "1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
    });
}

}  // namespace
}  // namespace morvane::schema_tx
