// Operator invocations: a name and 24 slots, the first 21 written as null when absent
// and the last three left out, so the map header counts what was written.

#include <gtest/gtest.h>

#include "schema_base/support/conformance.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_data_pipeline/operator_invocation.hpp"
#include "schema_data_pipeline/support/written.hpp"

namespace morvane::schema_data_pipeline {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using namespace testing;

// The empty name and the slots before `arrow_rows`, all absent.
#define NAME_AND_SLOTS_BEFORE_ARROW_ROWS                 \
    " 64 6e616d65 60"                                    \
    " 68 64625f7175657279 f6"                            \
    " 68 64625f7772697465 f6"                            \
    " 6c 696e7465726e616c5f727063 f6"                    \
    " 73 6a736f6e5f726f77735f7472616e73666f726d f6"      \
    " 78 18 66696c7465725f706167696e6174655f656e76656c6f7065 f6" \
    " 70 6d756c74695f726561645f6d65726765 f6"            \
    " 69 616767726567617465 f6"                          \
    " 6d 7374617469635f736f75726365 f6"                  \
    " 72 636f6e646974696f6e616c5f737461747573 f6"        \
    " 68 786d6c5f6f706d6c f6"                            \
    " 6e 666f72776172645f73747265616d f6"                \
    " 6e 776562686f6f6b5f696e67657374 f6"                \
    " 6d 68616e646c65725f7772697465 f6"                  \
    " 6d 68616e646c65725f756e617279 f6"                  \
    " 6e 68616e646c65725f73747265616d f6"                \
    " 6a 68616e646c65725f7773 f6"                        \
    " 6e 726571756573745f736f75726365 f6"                \
    " 6f 726571756573745f70726f6a656374 f6"
// The key stands without its value, so a case can put either `f6` for an absent slot or `a0` for
// an empty record behind it.
#define ARROW_ROWS " 6a 6172726f775f726f7773"
#define SLOTS_AFTER_ARROW_ROWS " 71 756e777261705f6a736f6e5f6669656c64 f6 70 6e616d65645f6d756c74695f72656164 f6"
// The head `b6` is a map of 22 entries (0xa0 + 22): the name, 18 slots before `arrow_rows`,
// `arrow_rows` itself and two after it. The pieces are macros, so the compiler joins them as
// adjacent string literals. Another slot in the null group would change this count as well as the
// bytes.
#define INVOCATION_DEFAULT "b6" NAME_AND_SLOTS_BEFORE_ARROW_ROWS ARROW_ROWS " f6" SLOTS_AFTER_ARROW_ROWS

// Keys only, for field indexes 22 to 24; each case adds the value. A short text head is 0x60 plus
// the length, so `6d` announces 13 characters and `6c` 12.
#define RECORD_SUBMIT " 6d 7265636f72645f7375626d6974"
#define RECORD_REDUCE " 6d 7265636f72645f726564756365"
#define RECORD_QUERY " 6c 7265636f72645f7175657279"
// A reader insists on `query`, and a default record does write it: `a1` for one entry, the key,
// and `60` for the empty text.
#define EMPTY_QUERY " a1 65 7175657279 60"

// Every slot present, each with its record's default.
OperatorInvocation every_slot() {
    // The initialisers are positional, so their order must follow the members of
    // OperatorInvocation. A slot holding a default record is present, which differs from an absent
    // one: it is written as a record, not as null.
    return OperatorInvocation{"op",
                              DbQueryConfig{},
                              DbWriteConfig{},
                              InternalRpcConfig{},
                              JsonRowsTransformConfig{},
                              FilterPaginateEnvelopeConfig{},
                              MultiReadMergeConfig{},
                              AggregateConfig{},
                              StaticSourceConfig{},
                              ConditionalStatusConfig{},
                              XmlOpmlConfig{},
                              ForwardStreamConfig{},
                              WebhookIngestConfig{},
                              HandlerWriteConfig{},
                              HandlerUnaryConfig{},
                              HandlerStreamConfig{},
                              HandlerWsConfig{},
                              RequestSourceConfig{},
                              RequestProjectConfig{},
                              ArrowRowsConfig{},
                              UnwrapJsonFieldConfig{},
                              NamedMultiReadConfig{},
                              RecordSubmitConfig{},
                              RecordReduceConfig{},
                              RecordQueryConfig{}};
}

TEST(OperatorInvocations, ConformToTheSharedRules) {
    // 25 is the name plus the 24 slots. With each slot filled, the three that are otherwise left
    // out are written too.
    check_conformance(ConformanceCase<OperatorInvocation>{"struct OperatorInvocation", every_slot(), 25});
}

TEST(OperatorInvocations, WriteNullSlotsAndLeaveOutTheLastThree) {
    OperatorInvocation arrow_rows;
    arrow_rows.arrow_rows.emplace();
    OperatorInvocation query;
    query.record_query.emplace();
    OperatorInvocation last_three;
    last_three.record_submit.emplace();
    last_three.record_reduce.emplace();
    last_three.record_query.emplace();

    struct Case {
        const char* what;
        OperatorInvocation value;
        std::string bytes;
    };
    // The map head follows the number of entries: 22 give `b6`, one more gives `b7`, and 25 no
    // longer fit the head byte, which holds counts up to 23, so they take `b8 19`. In the last
    // case adjacent literals join first, so each `+` has a std::string on one side.
    const Case cases[] = {
        {"the default (335 bytes)", OperatorInvocation{}, INVOCATION_DEFAULT},
        {"an empty record in place of a null", arrow_rows,
         "b6" NAME_AND_SLOTS_BEFORE_ARROW_ROWS ARROW_ROWS " a0" SLOTS_AFTER_ARROW_ROWS},
        {"one left-out slot present", query,
         "b7" NAME_AND_SLOTS_BEFORE_ARROW_ROWS ARROW_ROWS " f6" SLOTS_AFTER_ARROW_ROWS RECORD_QUERY EMPTY_QUERY},
        {"all three left-out slots present", last_three,
         "b8 19" NAME_AND_SLOTS_BEFORE_ARROW_ROWS ARROW_ROWS " f6" SLOTS_AFTER_ARROW_ROWS RECORD_SUBMIT " " +
             written(RecordSubmitConfig{}) + RECORD_REDUCE " " + written(RecordReduceConfig{}) +
             RECORD_QUERY EMPTY_QUERY},
    };
    // Each case runs both ways: the value must give exactly these bytes, and the bytes must read
    // back to an equal value.
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.value), golden(c.bytes)) << c.what;
        EXPECT_EQ(read<OperatorInvocation>(c.bytes.c_str()), c.value) << c.what;
    }
    EXPECT_EQ(schema_base::to_cbor(OperatorInvocation{})->size(), 335u);
    // An empty record `a0` takes the one byte that null `f6` took, so filling `arrow_rows` leaves
    // the size unchanged.
    EXPECT_EQ(schema_base::to_cbor(arrow_rows)->size(), 335u);
}

TEST(OperatorInvocations, ReadNullAsAbsentAndEverythingElseThroughTheSlotType) {
    OperatorInvocation query;
    query.record_query.emplace();
    OperatorInvocation named;
    named.name = "db_query";
    // Filled below from three spellings of an empty record, which read alike: `a0`, the open-ended
    // map `bf ff` and the empty array `80`.
    OperatorInvocation three_slots;
    three_slots.db_query.emplace();
    three_slots.aggregate.emplace();
    three_slots.handler_ws.emplace();
    OperatorInvocation write_and_stream;
    write_and_stream.handler_write.emplace();
    write_and_stream.handler_stream.emplace();

    // Integer keys are field indexes: 1 is `db_query`, 0x10 `handler_ws`, and 24, written `18 18`,
    // `record_query`. Index 25 and the capitalised `Record_query` are skipped with their values.
    // An index and a name for one field count as duplicates, even if the first value was null. A
    // bare `f6` makes a slot absent, but `f7` and a tagged null go on to the slot's record type
    // and fail there. In the long array, 2 head bytes, the name and 24 nulls fill 27 bytes, so the
    // surplus element stands at offset 27.
    check_reads<OperatorInvocation>({
        {"a1 6c 7265636f72645f7175657279 f6", OperatorInvocation{}},
        {"a1 68 64625f7175657279 f6", OperatorInvocation{}},
        {"a1 18 18 a1 00 60", query},
        {"a1 18 18 a0", std::nullopt, "missing field `query`"},
        {"a2 18 19 a1 00 f5 6c 5265636f72645f7175657279 a0", OperatorInvocation{}},
        {"81 68 64625f7175657279", named},
        {"80", OperatorInvocation{}},
        {"a3 01 a0 07 bf ff 10 80", three_slots},
        {"a2 0d a0 0f a0", write_and_stream},
        {"a1 64 6e616d65 f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1 20 f6", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"a2 00 60 64 6e616d65 61 78", std::nullopt, "duplicate field `name`"},
        {"a2 10 f6 6a 68616e646c65725f7773 a0", std::nullopt, "duplicate field `handler_ws`"},
        {"a1 01 f7", std::nullopt, "invalid type: null, expected struct DbQueryConfig"},
        {"a1 01 c1 f6", std::nullopt, "invalid type: null, expected struct DbQueryConfig"},
        {"a1 0d f5", std::nullopt, "invalid type: boolean `true`, expected struct HandlerWriteConfig"},
        {"a1 0f f5", std::nullopt, "invalid type: boolean `true`, expected struct HandlerStreamConfig"},
        {"a1 15 a1 61 78 00", with<OperatorInvocation>([](OperatorInvocation& o) { o.named_multi_read.emplace(); })},
        {"98 1a 60 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 00", std::nullopt,
         "trailing data at offset 27"},
        {"f7", std::nullopt, "invalid type: null, expected struct OperatorInvocation"},
    });
}

}  // namespace
}  // namespace morvane::schema_data_pipeline
