// Transactions and operation events, the library's two roots: golden bytes, reads, the
// conformance rows, the roots table, and one transaction through every payload variant.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "schema_tx/codec_roots.hpp"
#include "schema_tx/core/transaction.hpp"
#include "schema_tx/support/core_samples.hpp"

namespace morvane::schema_tx {
namespace {

using namespace testing;

const std::string EVENTS = text_hex("operation_events");
const std::string SHIELDED = text_hex("shielded_transaction");
const std::string OPERATION_TYPE = text_hex("operation_type");
const std::string COMPACTION_POLICY = text_hex("compaction_policy");
const std::string ENRICHED_BYTES = text_hex("enriched_data_bytes");

TEST(TransactionRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<Transaction>{
        "struct Transaction", Transaction{{every_field_event(), OperationEvent{}}, full_shielded()}, 2});
    check_conformance(ConformanceCase<OperationEvent>{"struct OperationEvent", every_field_event(), 7});
}

TEST(TransactionRecords, GoldenEncodings) {
    const OperationEvent full = every_field_event();
    OperationEvent minus_one;
    minus_one.operation_type = -1;
    OperationEvent empty_bytes;
    empty_bytes.enriched_data_bytes = std::vector<std::uint8_t>{};
    check_goldens({
        {"empty transaction", written(Transaction{}), "a0"},
        {"one event and a shielded part", written(Transaction{{OperationEvent{}}, full_shielded()}),
         "a2" + EVENTS + "81" + written(OperationEvent{}) + SHIELDED + written(full_shielded())},
        {"default event", written(OperationEvent{}), "a2" + OPERATION_TYPE + "00" + COMPACTION_POLICY + "00"},
        {"every event field", written(full),
         "a7" + text_hex("primary_key_id") + written(*full.primary_key_id) + OPERATION_TYPE + "20" +
             COMPACTION_POLICY + "02" + text_hex("delete_reference") + written(*full.delete_reference) +
             text_hex("inclusion_proof") + written(*full.inclusion_proof) + text_hex("enriched_data") +
             written(*full.enriched_data) + ENRICHED_BYTES + "80"},
        {"operation type -1", written(minus_one), "a2" + OPERATION_TYPE + "20" + COMPACTION_POLICY + "00"},
        {"present, empty enriched bytes", written(empty_bytes),
         "a3" + OPERATION_TYPE + "00" + COMPACTION_POLICY + "00" + ENRICHED_BYTES + "80"},
    });
    EXPECT_EQ(to_cbor(OperationEvent{})->size(), 36u);
}

TEST(TransactionRecords, Reads) {
    check_reads<Transaction>({
        {"a0 00", std::nullopt, "trailing data at offset 2"},
        {"", std::nullopt, "EOF while parsing a value"},
        {"a1" + EVENTS + "a0", std::nullopt, "invalid type: map, expected a sequence"},
        {"a1" + EVENTS + "f7", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + EVENTS + "81 f6", std::nullopt, "invalid type: null, expected struct OperationEvent"},
        {"a1" + EVENTS + "f6", Transaction{}},
        {"82 80 f6", Transaction{}},
    });
    OperationEvent type_5;
    type_5.operation_type = 5;
    OperationEvent empty_bytes;
    empty_bytes.enriched_data_bytes = std::vector<std::uint8_t>{};
    check_reads<OperationEvent>({
        {"a1" + OPERATION_TYPE + "1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1" + ENRICHED_BYTES + "43 01 02 03", std::nullopt, "invalid type: byte array, expected a sequence"},
        {"a1" + ENRICHED_BYTES + "80", empty_bytes},
        {"a1" + ENRICHED_BYTES + "f6", OperationEvent{}},
        {"82 f6 05", type_5},
    });
}

// The roots are lenient: an event read from a transaction's bytes finds none of its keys
// and is the empty event. Reading is not a type check.
TEST(TransactionRecords, AnEventReadFromTransactionBytesIsEmpty) {
    const Transaction tx{{every_field_event()}, full_shielded()};
    check_reads<OperationEvent>({{written(tx), OperationEvent{}}});
}

// Bytes that no reader could take back are refused: a text that is not UTF-8, and a
// dataflow that fits the reader's budget alone but not below the seven levels of a
// transaction, its event list, event, standard data, union, core data and union.
TEST(TransactionRecords, WritingRefusesWhatCannotBeReadBack) {
    DynamicData bad_text;
    bad_text.type_url = "\xff";
    const Transaction with_bad_text{{OperationEvent{std::nullopt, 0, 0, std::nullopt, std::nullopt,
                                                    StandardData{Standard{CoreData{Core{bad_text}}}}, std::nullopt}},
                                    std::nullopt};
    EXPECT_EQ(to_cbor(with_bad_text).error().display(), "invalid UTF-8");

    using schema_data_pipeline::scalar::ScalarExpr;
    ScalarExpr nots;  // an empty column list: two levels
    for (int i = 0; i < 119; ++i) nots = ScalarExpr{std::in_place_index<ScalarExpr::Not>, nots};
    schema_data_pipeline::ProjectStage project;
    project.expression = schema_data_pipeline::ColumnExpression{};
    project.expression->scalar = nots;  // with the dataflow's own six levels: 127
    schema_data_pipeline::Dataflow deep;
    deep.stages = {schema_data_pipeline::PipelineStage{
        "deep", schema_data_pipeline::PipelineOperation{std::in_place_index<schema_data_pipeline::PipelineOperation::Project>,
                                                        project}}};
    ASSERT_TRUE(to_cbor(deep).has_value());
    Transaction with_deep;
    with_deep.operation_events.push_back(OperationEvent{});
    with_deep.operation_events[0].enriched_data = StandardData{Standard{CoreData{Core{deep}}}};
    EXPECT_EQ(to_cbor(with_deep).error().display(), "recursion limit exceeded");
    EXPECT_EQ(to_cbor(with_deep.operation_events[0]).error().display(), "recursion limit exceeded");
}

TEST(TransactionRecords, TheLibraryRootsAreTransactionThenOperationEvent) {
    ASSERT_EQ(CBOR_CODEC_ROOTS.size(), 2u);
    const Transaction tx{{OperationEvent{}}, std::nullopt};
    EXPECT_EQ(CBOR_CODEC_ROOTS[0].to_cbor(&tx).value(), to_cbor(tx).value());
    const OperationEvent event = every_field_event();
    EXPECT_EQ(CBOR_CODEC_ROOTS[1].to_cbor(&event).value(), to_cbor(event).value());
}

// One transaction whose events pass through all 19 variants of the five unions, with
// every record of the transaction, transfer, shielded, order book, portfolio, stake and
// swap families present with all its fields: each event through the event root and the
// whole through the transaction root read back equal and write the same bytes again.
TEST(TransactionRecords, EveryPayloadVariantTravelsThroughBothRoots) {
    const Transaction tx = every_variant_transaction();
    ASSERT_EQ(tx.operation_events.size(), 15u);
    std::vector<std::size_t> reached[4];
    for (const auto& event : tx.operation_events) {
        const Standard& standard = *event.enriched_data->standard;
        std::size_t leaf = 0;
        switch (standard.index()) {
            case 0: leaf = std::get<CoreData>(standard).core->index(); break;
            case 1: leaf = std::get<FinanceData>(standard).finance->index(); break;
            case 2: leaf = std::get<PortfolioData>(standard).portfolio->index(); break;
            default: leaf = std::get<StakeData>(standard).stake->index(); break;
        }
        reached[standard.index()].push_back(leaf);

        const auto bytes = CBOR_CODEC_ROOTS[1].to_cbor(&event);
        ASSERT_TRUE(bytes) << bytes.error().display();
        OperationEvent back;
        ASSERT_TRUE(CBOR_CODEC_ROOTS[1].from_cbor(*bytes, &back));
        EXPECT_EQ(back, event);
        EXPECT_EQ(CBOR_CODEC_ROOTS[1].to_cbor(&back).value(), *bytes);
    }
    EXPECT_EQ(reached[0], (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(reached[1], (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(reached[2], (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(reached[3], (std::vector<std::size_t>{0, 1}));

    const auto bytes = CBOR_CODEC_ROOTS[0].to_cbor(&tx);
    ASSERT_TRUE(bytes) << bytes.error().display();
    Transaction back;
    ASSERT_TRUE(CBOR_CODEC_ROOTS[0].from_cbor(*bytes, &back));
    EXPECT_EQ(back, tx);
    EXPECT_EQ(CBOR_CODEC_ROOTS[0].to_cbor(&back).value(), *bytes);
}

}  // namespace
}  // namespace morvane::schema_tx
