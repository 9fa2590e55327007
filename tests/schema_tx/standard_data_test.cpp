// The standard-data envelopes with their unions, and the dynamic payload: golden bytes,
// reads, and the conformance rows of the records and the unions.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "schema_tx/core/standard_data.hpp"
#include "schema_tx/support/core_samples.hpp"

namespace morvane::schema_tx {
namespace {

using namespace testing;

// Pins how the four payload envelopes, the Standard union around them and DynamicData are written
// to CBOR and read back. An envelope is a one-field record holding a union, and a union value is a
// one-entry map from variant name to record, so a full payload nests record, union, record, union,
// record. The constants are encoded field names, text head included, from which the expected bytes
// are spliced. Sample payloads are picked by position, so the tests rely on the order of the
// payload lists.
const std::string STANDARD = text_hex("standard");
const std::string CORE = text_hex("core");
const std::string FINANCE = text_hex("finance");
const std::string PORTFOLIO = text_hex("portfolio");
const std::string STAKE = text_hex("stake");
const std::string TYPE_URL = text_hex("type_url");
const std::string PAYLOAD = text_hex("payload");
const std::string PAYLOAD_ENCODING = text_hex("payload_encoding");

// The closing number of each row matches the record's field count: one for an envelope, four for
// DynamicData.
TEST(StandardDataRecords, ConformToTheSharedRules) {
    // The CoreData inside is present but empty, which is not the same as an absent one: `standard`
    // is set, and the `core` within it is not.
    check_conformance(ConformanceCase<StandardData>{"struct StandardData", StandardData{Standard{CoreData{}}}, 1});
    check_conformance(ConformanceCase<CoreData>{"struct CoreData", CoreData{core_payloads()[1]}, 1});
    check_conformance(ConformanceCase<FinanceData>{"struct FinanceData", FinanceData{finance_payloads()[0]}, 1});
    check_conformance(ConformanceCase<PortfolioData>{"struct PortfolioData", PortfolioData{portfolio_payloads()[0]}, 1});
    check_conformance(ConformanceCase<StakeData>{"struct StakeData", StakeData{stake_payloads()[1]}, 1});
    check_conformance(ConformanceCase<DynamicData>{"struct DynamicData", full_dynamic_data(), 4});
}

// Each row pairs a value with its variant name on the wire and the description of the record it
// holds.
TEST(StandardDataRecords, UnionsConformToTheSharedRules) {
    check_union_conformance<Standard>({
        {Standard{CoreData{core_payloads()[0]}}, "CoreData", "struct CoreData"},
        {Standard{FinanceData{}}, "FinanceData", "struct FinanceData"},
        {Standard{PortfolioData{}}, "PortfolioData", "struct PortfolioData"},
        {Standard{StakeData{stake_payloads()[0]}}, "StakeData", "struct StakeData"},
    });
    const auto core = core_payloads();
    check_union_conformance<Core>({
        {core[0], "Transfer", "struct Transfer"},
        {core[1], "EscrowTransfer", "struct EscrowTransfer"},
        {core[2], "Dataflow", "struct Dataflow"},
        {core[3], "TransactionRecordElement", "struct TransactionRecordElement"},
        {core[4], "ObservationMetadata", "struct ObservationMetadata"},
        {core[5], "DynamicData", "struct DynamicData"},
    });
    const auto finance = finance_payloads();
    // The first variant goes by `Order` although its record is BookOrder; the other four share
    // their record's name.
    check_union_conformance<Finance>({
        {finance[0], "Order", "struct BookOrder"},
        {finance[1], "BookOrderMatch", "struct BookOrderMatch"},
        {finance[2], "Fulfillment", "struct Fulfillment"},
        {finance[3], "Swap", "struct Swap"},
        {finance[4], "SwapFulfillment", "struct SwapFulfillment"},
    });
    const auto portfolio = portfolio_payloads();
    check_union_conformance<Portfolio>({
        {portfolio[0], "Declaration", "struct PortfolioDeclaration"},
        {portfolio[1], "Target", "struct PortfolioTarget"},
    });
    const auto stake = stake_payloads();
    check_union_conformance<Stake>({
        {stake[0], "Declaration", "struct StakeDeclaration"},
        {stake[1], "Withdrawal", "struct StakeWithdrawal"},
    });
}

TEST(StandardDataRecords, GoldenEncodings) {
    // Held as the union so that the envelope's bytes carry the variant name. The expected side
    // writes the bare record and puts `a1` and the name before it.
    const Core element{full_record_element()};
    const Finance swap = finance_payloads()[3];
    const Portfolio target{full_target()};
    // An absent descriptor_hash is left out of the map, so setting it turns three entries (`a3`)
    // into four (`a4`).
    DynamicData described;
    described.descriptor_hash = hash_of(3);
    // 0x01 fits in its head byte, while 0x18 (24) and 0xff need an `18` before them, so three
    // elements take five bytes after `83`.
    DynamicData payload;
    payload.payload = {0x01, 0x18, 0xff};
    // An envelope without a payload still writes its key, with null (`f6`), and DynamicData writes
    // its strings and payload even when empty (`60`, `80`). `TransactionRecordElement` has 24
    // letters, one more than a one-byte text head can count, hence `78 18`.
    check_goldens({
        {"no standard data", written(StandardData{}), "a1" + STANDARD + "f6"},
        {"empty core data", written(StandardData{Standard{CoreData{}}}),
         "a1" + STANDARD + "a1" + text_hex("CoreData") + "a1" + CORE + "f6"},
        {"no core payload", written(CoreData{}), "a1" + CORE + "f6"},
        {"a record element, under a two-byte text head", written(CoreData{element}),
         "a1" + CORE + "a1 78 18 54 72 61 6e 73 61 63 74 69 6f 6e 52 65 63 6f 72 64 45 6c 65 6d 65 6e 74" +
             written(full_record_element())},
        {"no finance payload", written(FinanceData{}), "a1" + FINANCE + "f6"},
        {"a swap", written(FinanceData{swap}),
         "a1" + FINANCE + "a1" + text_hex("Swap") + written(std::get<Swap>(swap))},
        {"no portfolio payload", written(PortfolioData{}), "a1" + PORTFOLIO + "f6"},
        {"a portfolio target", written(PortfolioData{target}),
         "a1" + PORTFOLIO + "a1" + text_hex("Target") + written(full_target())},
        {"no stake payload", written(StakeData{}), "a1" + STAKE + "f6"},
        {"an empty withdrawal", written(StakeData{Stake{StakeWithdrawal{}}}),
         "a1" + STAKE + "a1" + text_hex("Withdrawal") + "a0"},
        {"empty dynamic data", written(DynamicData{}), "a3" + TYPE_URL + "60" + PAYLOAD + "80" + PAYLOAD_ENCODING + "60"},
        {"a descriptor hash", written(described),
         "a4" + TYPE_URL + "60" + PAYLOAD + "80" + text_hex("descriptor_hash") + written(hash_of(3)) +
             PAYLOAD_ENCODING + "60"},
        {"payload bytes below and from 24", written(payload),
         "a3" + TYPE_URL + "60" + PAYLOAD + "83 01 18 18 18 ff" + PAYLOAD_ENCODING + "60"},
    });
    // Map head 1, `standard` 1 + 8, null 1: 11 bytes.
    EXPECT_EQ(to_cbor(StandardData{})->size(), 11u);
    // 10 bytes up to the value, then map head 1, `CoreData` 9 and the 7 bytes of an empty
    // CoreData: 27.
    EXPECT_EQ(to_cbor(StandardData{Standard{CoreData{}}})->size(), 27u);
    EXPECT_EQ(to_cbor(CoreData{})->size(), 7u);
    EXPECT_EQ(to_cbor(FinanceData{})->size(), 10u);
    EXPECT_EQ(to_cbor(PortfolioData{})->size(), 12u);
    EXPECT_EQ(to_cbor(StakeData{})->size(), 8u);
    EXPECT_EQ(to_cbor(StakeData{Stake{StakeWithdrawal{}}})->size(), 20u);
    // 1 + (9 + 1) + (8 + 1) + (17 + 1) = 38; the absent hash adds nothing.
    EXPECT_EQ(to_cbor(DynamicData{})->size(), 38u);
}

// Which record a variant name holds follows from its envelope: `Order` holds a book order,
// and `Declaration` a portfolio or a stake declaration.
TEST(StandardDataRecords, Reads) {
    // Undefined (`f7`) does not count as absent the way `f6` does: it is handed on to the union,
    // which wants a variant name. The message still calls it null.
    check_reads<StandardData>({
        {"a1" + STANDARD + "f7", std::nullopt, "invalid type: null, expected variant identifier"},
    });
    // A union may also come as an array of name and payload, and a record as an array of its
    // fields in order: `81 f6` is a CoreData whose one field is null.
    check_reads<Standard>({
        {"82" + text_hex("CoreData") + "81 f6", Standard{CoreData{}}},
    });
    // The record's own name is refused. Under the right name an empty map is enough, since missing
    // fields keep their defaults.
    check_reads<Finance>({
        {"a1" + text_hex("BookOrder") + "a0", std::nullopt,
         "unknown variant `BookOrder`, expected one of `Order`, `BookOrderMatch`, `Fulfillment`, `Swap`, "
         "`SwapFulfillment`"},
        {"a1" + text_hex("Order") + "a0", Finance{BookOrder{}}},
    });
    check_reads<Portfolio>({
        {"a1" + text_hex("PortfolioTarget") + "a0", std::nullopt,
         "unknown variant `PortfolioTarget`, expected `Declaration` or `Target`"},
    });
    check_reads<PortfolioData>({
        {"a1" + PORTFOLIO + "a1" + text_hex("Declaration") + "a0", PortfolioData{Portfolio{PortfolioDeclaration{}}}},
    });
    // The array form needs exactly two elements. Offsets count from the start of the input: map
    // head 1, `stake` 6, array head 1 and `Withdrawal` 11 make 19, where the payload should begin;
    // `a0` takes one more byte, so the surplus item sits at 20.
    check_reads<StakeData>({
        {"a1" + STAKE + "a1" + text_hex("Declaration") + "a0", StakeData{Stake{StakeDeclaration{}}}},
        {"a1" + STAKE + "81" + text_hex("Withdrawal"), std::nullopt, "array too short at offset 19"},
        {"a1" + STAKE + "83" + text_hex("Withdrawal") + "a0 00", std::nullopt, "trailing data at offset 20"},
    });
    DynamicData x;
    x.type_url = "x";
    // Null is refused for the payload but reads as an empty string for the two text fields. A byte
    // string passes as text when it is valid UTF-8, so `41 78` gives "x" and `41 ff` fails. The
    // last row also has its keys in another order than the written one.
    check_reads<DynamicData>({
        {"a1" + PAYLOAD + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + PAYLOAD + "81 19 01 00", std::nullopt, "invalid value: integer `256`, expected u8"},
        {"a1" + TYPE_URL + "41 78", x},
        {"a1" + TYPE_URL + "41 ff", std::nullopt, "invalid value: byte array, expected a string"},
        {"a3" + TYPE_URL + "f6" + PAYLOAD_ENCODING + "f6" + text_hex("descriptor_hash") + "f6", DynamicData{}},
    });
}

}  // namespace
}  // namespace morvane::schema_tx
