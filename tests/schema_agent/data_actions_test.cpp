// Proposed data, agent and custom actions: every field always written; the custom payload
// is an array of small integers, risk an i32, row counts i64, turns and concurrency u32.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "schema_agent/data_actions.hpp"
#include "schema_agent/support/records.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// Puts the data, agent and custom actions through CBOR, with most of the weight on integers: the
// bytes chosen for a value, the range its field accepts and the errors just outside that range.
// Small lambdas set one or two fields of an otherwise default record, and the result is searched
// for a single key and value. This fully set evaluation run serves twice, as the conformance
// sample and as the result expected from a hand-built array, so its values must stay in step with
// that array.
const EvalRunAction FULL_RUN{"r1", "all", "b1", "p1", "m1,m2", "ft", "base", "https://ft", "https://base", "main", 4,
                             "check"};

// The count closing a case is the record's number of fields, and it matches the map head in the
// default bytes below: a4 for 4, a8 for 8, ac for 12.
TEST(DataActions, ConformToTheSharedRules) {
    // The payload bytes 0x7b and 0x7d are the characters of an empty JSON object, and the negative
    // risk shows that the field is signed.
    check_conformance(ConformanceCase<CustomAction>{"struct CustomAction", {"ping", "d", {0x7b, 0x7d}, -3}, 4});
    check_conformance(ConformanceCase<DatabaseMutationAction>{
        "struct DatabaseMutationAction", {"main", "DELETE FROM t", "delete", -1, true, "tidy"}, 6});
    check_conformance(
        ConformanceCase<DataPurgeAction>{"struct DataPurgeAction", {"logs", "s3", "age > 30", 9, true, "gdpr"}, 6});
    check_conformance(
        ConformanceCase<DataExportAction>{"struct DataExportAction", {"users", "s3://b", "csv", 7, true, "audit"}, 6});
    // The spending limit is a text, so "5.00" keeps its trailing zeros.
    check_conformance(ConformanceCase<AgentSpawnAction>{
        "struct AgentSpawnAction", {"helper", "m", "why", {"ls", "cat"}, "small", 10, "5.00", "dev"}, 8});
    check_conformance(ConformanceCase<EvalRunAction>{"struct EvalRunAction", FULL_RUN, 12});
}

TEST(DataActions, WriteTheirDefaults) {
    // The spending limit of an agent spawn is the sole null among these defaults; the other fields
    // start as an empty text, an empty list, zero or false. The row counts have different keys: a
    // purge and a mutation use estimated_rows_affected, an export estimated_row_count.
    check_defaults({
        default_case<CustomAction>("custom",
            "a4 6b 616374696f6e5f74797065 60 6b 6465736372697074696f6e 60 6c 7061796c6f61645f6a736f6e 80"
            " 6e 7375676765737465645f7269736b 00", 57),
        default_case<DatabaseMutationAction>("database mutation",
            "a6 72 64617461626173655f75726c5f616c696173 60 65 7175657279 60 6a 71756572795f74797065 60"
            " 77 657374696d617465645f726f77735f6166666563746564 00 6e 69735f6465737472756374697665 f4"
            " 67 707572706f7365 60", 90),
        default_case<DataPurgeAction>("data purge",
            "a6 6c 646174617365745f6e616d65 60 6f 73746f726167655f6261636b656e64 60"
            " 6f 66696c7465725f6372697465726961 60 77 657374696d617465645f726f77735f6166666563746564 00"
            " 6e 69735f66756c6c5f64656c657465 f4 67 707572706f7365 60", 99),
        default_case<DataExportAction>("data export",
            "a6 6c 646174617365745f6e616d65 60 6b 64657374696e6174696f6e 60 66 666f726d6174 60"
            " 73 657374696d617465645f726f775f636f756e74 00 6c 636f6e7461696e735f706969 f4 67 707572706f7365 60", 80),
        default_case<AgentSpawnAction>("agent spawn",
            "a8 6a 6167656e745f6e616d65 60 65 6d6f64656c 60 67 707572706f7365 60"
            " 6d 616c6c6f7765645f746f6f6c73 80 70 7265736f757263655f70726f66696c65 60 69 6d61785f7475726e73 00"
            " 69 6d61785f7370656e64 f6 72 7461726765745f656e7669726f6e6d656e74 60", 104),
        default_case<EvalRunAction>("evaluation run",
            "ac 66 72756e5f6964 60 66 706861736573 60 6c 6f6e6c795f62656e63686573 60"
            " 6b 6f6e6c795f70726f626573 60 66 6d6f64656c73 60 68 66745f6d6f64656c 60"
            " 6a 626173655f6d6f64656c 60 6b 66745f656e64706f696e74 60 6d 626173655f656e64706f696e74 60"
            " 6b 7265706f5f6272616e6368 60 6b 636f6e63757272656e6379 00 67 707572706f7365 60", 137),
    });
}

TEST(DataActions, WriteEachValueInItsWidth) {
    auto custom = [](std::vector<std::uint8_t> payload, std::int32_t risk) {
        return written(CustomAction{"", "", std::move(payload), risk});
    };
    // An empty pair of braces passed as the spend means absent, while "" means present and empty;
    // the rows below rely on this.
    auto spawn = [](std::uint32_t turns, std::optional<std::string> spend) {
        AgentSpawnAction a;
        a.max_turns = turns;
        a.max_spend = std::move(spend);
        return written(a);
    };
    auto run = [](std::uint32_t concurrency) {
        EvalRunAction a;
        a.concurrency = concurrency;
        return written(a);
    };
    // CBOR uses the shortest form that holds a value: up to 23 in the head byte, 24 to 255 after
    // 18, up to 65535 after 19 and larger 32-bit values after 1a. The rows sit on both sides of
    // these limits. Negative values are stored as -1 minus the number, so the lowest i32,
    // -2147483648, is written as 3a 7f ff ff ff. For the payload of 24 bytes, 98 18 is the list
    // head and the final 01 its first element.
    check_entries({
        {"a payload of {}", custom({'{', '}'}, 0), entry("payload_json", "82 18 7b 18 7d")},
        {"payload bytes at each width", custom({0x00, 0x17, 0x18, 0xff}, 0), entry("payload_json", "84 00 17 18 18 18 ff")},
        {"a payload of 24 bytes", custom(std::vector<std::uint8_t>(24, 1), 0), entry("payload_json", "98 18 01")},
        {"risk 0", custom({}, 0), entry("suggested_risk", "00")},
        {"risk 23", custom({}, 23), entry("suggested_risk", "17")},
        {"risk 100", custom({}, 100), entry("suggested_risk", "18 64")},
        {"risk -1", custom({}, -1), entry("suggested_risk", "20")},
        {"risk -25", custom({}, -25), entry("suggested_risk", "38 18")},
        {"the highest risk", custom({}, std::numeric_limits<std::int32_t>::max()), entry("suggested_risk", "1a 7f ff ff ff")},
        {"the lowest risk", custom({}, std::numeric_limits<std::int32_t>::min()), entry("suggested_risk", "3a 7f ff ff ff")},
        {"23 turns", spawn(23, {}), entry("max_turns", "17")},
        {"24 turns", spawn(24, {}), entry("max_turns", "18 18")},
        {"256 turns", spawn(256, {}), entry("max_turns", "19 01 00")},
        {"65536 turns", spawn(65536, {}), entry("max_turns", "1a 00 01 00 00")},
        {"no spend", spawn(0, {}), entry("max_spend", "f6")},
        {"an empty spend", spawn(0, ""), entry("max_spend", "60")},
        {"concurrency 23", run(23), entry("concurrency", "17")},
        {"concurrency 24", run(24), entry("concurrency", "18 18")},
        {"concurrency 256", run(256), entry("concurrency", "19 01 00")},
        {"concurrency 65536", run(65536), entry("concurrency", "1a 00 01 00 00")},
    });

    struct Rows {
        std::int64_t value;
        const char* bytes;
    };
    // Row counts go beyond 32 bits, so the change to the eight-byte form is checked in both
    // directions. On the negative side it comes one later: -4294967296 stores 4294967295 and still
    // fits in four bytes, while -4294967297 needs eight.
    const Rows rows[] = {
        {23, "17"},
        {24, "18 18"},
        {4294967295, "1a ff ff ff ff"},
        {4294967296, "1b 00 00 00 01 00 00 00 00"},
        {std::numeric_limits<std::int64_t>::max(), "1b 7f ff ff ff ff ff ff ff"},
        {-1, "20"},
        {-24, "37"},
        {-25, "38 18"},
        {-4294967296, "3a ff ff ff ff"},
        {-4294967297, "3b 00 00 00 01 00 00 00 00"},
        {std::numeric_limits<std::int64_t>::min(), "3b 7f ff ff ff ff ff ff ff"},
    };
    // Each value is both searched for in the written bytes and read back, so a fault shared by
    // writer and reader cannot cancel itself out.
    for (const auto& r : rows) {
        DatabaseMutationAction mutation;
        mutation.estimated_rows_affected = r.value;
        const std::string bytes = written(mutation);
        EXPECT_NE(bytes.find(entry("estimated_rows_affected", r.bytes)), std::string::npos) << r.value;
        EXPECT_EQ(read<DatabaseMutationAction>(bytes).estimated_rows_affected, r.value);
    }
}

TEST(DataActions, ReadTheirFields) {
    EXPECT_EQ(read<CustomAction>("a1" + key("payload_json") + "81 18 ff").payload_json, std::vector<std::uint8_t>{255});
    // The reader judges the value and not its width: 19 00 41 is 65 in a longer form than needed,
    // and still fits a u8. The eight-byte 5 in the next check is taken as an i32 in the same way.
    EXPECT_EQ(read<CustomAction>("a1" + key("payload_json") + "81 19 00 41").payload_json, std::vector<std::uint8_t>{65});
    EXPECT_EQ(read<CustomAction>("a1" + key("suggested_risk") + "1b 00 00 00 00 00 00 00 05").suggested_risk, 5);

    // The two row-count records read each other's maps by their shared names only.
    const std::string mutation = written(DatabaseMutationAction{"main", "q", "delete", 12, true, "tidy"});
    // Unknown keys are skipped. The row count 12 and the purpose carry over, while is_destructive
    // has no counterpart, so is_full_delete stays false although the source was true.
    EXPECT_EQ(read<DataPurgeAction>(mutation), (DataPurgeAction{"", "", "", 12, false, "tidy"}));
    // In array form names play no part. Both records have three texts, a count, a flag and a text
    // in that order, so the same bytes fill either one completely.
    const std::string six = "86 61 61 61 62 61 63 05 f5 61 70";
    EXPECT_EQ(read<DataPurgeAction>(six), (DataPurgeAction{"a", "b", "c", 5, true, "p"}));
    EXPECT_EQ(read<DatabaseMutationAction>(six), (DatabaseMutationAction{"a", "b", "c", 5, true, "p"}));

    // 8c announces twelve elements: the ten texts from the loop, then the concurrency and the
    // purpose. The texts must follow the field order.
    std::string run = "8c";
    for (const char* text : {"r1", "all", "b1", "p1", "m1,m2", "ft", "base", "https://ft", "https://base", "main"}) {
        run += " " + text_hex(text);
    }
    EXPECT_EQ(read<EvalRunAction>(run + " 04 " + text_hex("check")), FULL_RUN);
}

TEST(DataActions, RefuseWhatTheirFieldsDoNotTake) {
    // The limits are tested one step outside the range: 2147483648 and -2147483649 for the risk,
    // 4294967296 for the turns. A count below i64 is reported as a wrong type "as i128", unlike
    // one above it, which is an invalid value. Floats are refused even when whole, such as 1.0.
    // Key 6 is max_spend and key 0 is run_id, so mixing a name with its number counts as a
    // duplicate, even if the first value was null.
    check_errors({
        {"payload as a text", read_error<CustomAction>("a1" + key("payload_json") + "62 7b 7d"),
         "invalid type: string \"{}\", expected a sequence"},
        {"negative payload byte", read_error<CustomAction>("a1" + key("payload_json") + "81 20"),
         "invalid value: integer `-1`, expected u8"},
        {"risk above i32", read_error<CustomAction>("a1" + key("suggested_risk") + "1a 80 00 00 00"),
         "invalid value: integer `2147483648`, expected i32"},
        {"risk below i32", read_error<CustomAction>("a1" + key("suggested_risk") + "3a 80 00 00 00"),
         "invalid value: integer `-2147483649`, expected i32"},
        {"float risk", read_error<CustomAction>("a1" + key("suggested_risk") + "f9 3c 00"),
         "invalid type: floating point `1.0`, expected i32"},
        {"rows above i64", read_error<DataPurgeAction>("a1" + key("estimated_rows_affected") + "1b 80 00 00 00 00 00 00 00"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"rows below i64",
         read_error<DatabaseMutationAction>("a1" + key("estimated_rows_affected") + "3b 80 00 00 00 00 00 00 00"),
         "invalid type: integer `-9223372036854775809` as i128, expected i64"},
        {"float rows", read_error<DatabaseMutationAction>("a1" + key("estimated_rows_affected") + "f9 40 00"),
         "invalid type: floating point `2.0`, expected i64"},
        {"turns above u32", read_error<AgentSpawnAction>("a1" + key("max_turns") + "1b 00 00 00 01 00 00 00 00"),
         "invalid value: integer `4294967296`, expected u32"},
        {"negative turns", read_error<AgentSpawnAction>("a1" + key("max_turns") + "20"),
         "invalid value: integer `-1`, expected u32"},
        {"float turns", read_error<AgentSpawnAction>("a1" + key("max_turns") + "f9 49 00"),
         "invalid type: floating point `10.0`, expected u32"},
        {"undefined spend", read_error<AgentSpawnAction>("a1" + key("max_spend") + "f7"),
         "invalid type: null, expected a string"},
        {"phases as a list", read_error<EvalRunAction>("a1" + key("phases") + "81 61 61"),
         "invalid type: sequence, expected a string"},
        {"payload twice", read_error<CustomAction>("a2" + key("payload_json") + "80" + key("payload_json") + "80"),
         "duplicate field `payload_json`"},
        {"spend null, then key 6 null", read_error<AgentSpawnAction>("a2" + key("max_spend") + "f6 06 f6"),
         "duplicate field `max_spend`"},
        {"run_id, then key 0", read_error<EvalRunAction>("a2" + key("run_id") + "60 00 60"), "duplicate field `run_id`"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
