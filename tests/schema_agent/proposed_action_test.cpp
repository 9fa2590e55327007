// The proposed-action union: each of its 28 kinds by name and by index, the forms the union
// is read from and refused in, the record that holds it, and the recurring approval.

#include <gtest/gtest.h>

#include <cstdint>
#include <fmt/format.h>
#include <map>
#include <string>

#include "schema_agent/proposed_action.hpp"
#include "schema_agent/support/records.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using proposed_action::Action;
using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// Map head and the text key `action`: 1 + 1 + 6 = 8 bytes, so the item put after it starts at
// offset 8. The offsets in the error texts below include these 8 bytes.
constexpr const char* UNDER_ACTION = "a1 66 616374696f6e ";
// The kind's name as a CBOR text: one head byte and six letters, 7 bytes.
constexpr const char* CUSTOM = " 66 437573746f6d ";
// The default custom action, 57 bytes.
constexpr const char* P =
    " a4 6b 616374696f6e5f74797065 60 6b 6465736372697074696f6e 60 6c 7061796c6f61645f6a736f6e 80"
    " 6e 7375676765737465645f7269736b 00 ";
// All six fields are written even at their defaults: the two optional ones as null (f6), the
// constraints as an empty map (a0). The lengths add up to 1 + 20 + 16 + 16 + 11 + 17 + 13 = 94
// bytes.
constexpr const char* DEFAULT_RECURRING =
    "a6 72 7461726765745f616374696f6e5f74797065 60 6e 6d61785f7269736b5f6c6576656c 00"
    " 6e 6475726174696f6e5f686f757273 00 69 6d61785f636f756e74 f6 6f 6d61785f746f74616c5f7370656e64 f6"
    " 6b 636f6e73747261696e7473 a0";

// Completes the one-field record around `item`. Its map head promises exactly one value, so `item`
// must be one whole CBOR item unless a test wants the read to fail.
std::string under_action(const std::string& item) { return UNDER_ACTION + item; }

// One kind with its default record: written under its name, read back by name and index.
struct KindRow {
    // Labels a failed row, since the record type is no longer known once the row is built.
    const char* name;
    // What the library wrote, in the same normalised hex as `by_name`, so the two compare as
    // strings.
    std::string written;
    std::string by_name;
    // The reads are compared inside `kind_row`, where the type is known, and only the outcome is
    // kept. That lets rows of different record types share one array.
    bool reads_by_name;
    bool reads_by_index;
};

// Builds the expected bytes from the name and index given by the caller, not from the union, so a
// kind that is renamed or moved in the union shows up as a mismatch in its row.
template <class T>
KindRow kind_row(const char* name, unsigned index) {
    const ProposedAction value{Action{T{}}};
    // The payload comes from the record's own writer. The row therefore checks how the union wraps
    // a record, not the record's bytes.
    const std::string payload = " " + written(T{});
    const std::string by_name = under_action("a1 " + text_hex(name) + payload);
    // CBOR holds an unsigned integer below 24 in its head byte and puts larger ones up to 255 in a
    // byte after 18. Index 23 becomes `17`, while index 24 becomes `18 18` and 27 becomes `18 1b`.
    const std::string index_hex = index < 24 ? fmt::format("{:02x}", index) : fmt::format("18 {:02x}", index);
    // The name form is a one-entry map (a1), which is also what the writer produces. The index
    // form here is a two-element array (82), which is only read. A failed read also reports its
    // own error and yields an empty action, which differs from `value`.
    return {name, written(value), golden(by_name), read<ProposedAction>(by_name) == value,
            read<ProposedAction>(under_action("82 " + index_hex + payload)) == value};
}

TEST(ProposedActions, ConformToTheSharedRules) {
    // Every field differs from its default and both optional ones are present, so a field dropped
    // on the way would show. The 6 and the 1 below match the number of fields in each struct's
    // map.
    const RecurringApprovalAction recurring{"ShellCommand", 2, 24, 10u, "100.00", {{"host", "h1"}, {"user", "ops"}}};
    check_conformance(ConformanceCase<RecurringApprovalAction>{"struct RecurringApprovalAction", recurring, 6});
    check_conformance(ConformanceCase<ProposedAction>{"struct ProposedAction", ProposedAction{Action{recurring}}, 1});
}

TEST(ProposedActions, WriteEveryKindUnderItsNameAndReadItByIndex) {
    // The indexes are written out by hand because they are part of what the wire accepts. Putting
    // a kind in the middle would shift the ones after it and break input that names a kind by
    // index.
    const KindRow rows[] = {
        kind_row<SendEmailAction>("SendEmail", 0),
        kind_row<HttpRequestAction>("HttpRequest", 1),
        kind_row<ShellCommandAction>("ShellCommand", 2),
        kind_row<FileWriteAction>("FileWrite", 3),
        kind_row<FileDeleteAction>("FileDelete", 4),
        kind_row<GitCommitAction>("GitCommit", 5),
        kind_row<GitPushAction>("GitPush", 6),
        kind_row<KubeApplyAction>("KubeApply", 7),
        kind_row<DnsChangeAction>("DnsChange", 8),
        kind_row<PaymentAction>("Payment", 9),
        kind_row<AccountRegistrationAction>("AccountRegistration", 10),
        kind_row<ApiCallAction>("ApiCall", 11),
        kind_row<MessageSendAction>("MessageSend", 12),
        kind_row<CronJobAction>("CronJob", 13),
        kind_row<SecretUpdateAction>("SecretUpdate", 14),
        kind_row<CloudComputeAction>("CloudCompute", 15),
        kind_row<CryptoTradeAction>("CryptoTrade", 16),
        kind_row<CryptoTransferAction>("CryptoTransfer", 17),
        kind_row<DataExportAction>("DataExport", 18),
        kind_row<AccessGrantAction>("AccessGrant", 19),
        kind_row<SocialPostAction>("SocialPost", 20),
        kind_row<RecurringApprovalAction>("RecurringApproval", 21),
        kind_row<KubeDeleteAction>("KubeDelete", 22),
        kind_row<DatabaseMutationAction>("DatabaseMutation", 23),
        kind_row<AgentSpawnAction>("AgentSpawn", 24),
        kind_row<DataPurgeAction>("DataPurge", 25),
        kind_row<EvalRunAction>("EvalRun", 26),
        kind_row<CustomAction>("Custom", 27),
    };
    // The written form is compared as text, so a failure shows both encodings; the two reads
    // report only that they failed, and the kind's name tells which row it was.
    for (const auto& r : rows) {
        EXPECT_EQ(r.written, r.by_name) << r.name;
        EXPECT_TRUE(r.reads_by_name) << r.name;
        EXPECT_TRUE(r.reads_by_index) << r.name;
    }
}

TEST(ProposedActions, ReadTheUnionInItsFormsOnly) {
    // Serves as the expected value for each accepted form, so the forms must agree on the payload
    // as well as on the kind.
    const ProposedAction custom{Action{CustomAction{}}};
    // The accepted forms are a one-entry map, a two-element array and an indefinite array closed
    // by ff. The kind may be a text, a byte string (46) or an index (18 1b is 27), and a tag (c0)
    // may stand before the name inside the map.
    for (const std::string& item :
         {"a1" + std::string(CUSTOM) + P, "82" + std::string(CUSTOM) + P, "9f" + std::string(CUSTOM) + P + "ff",
          "a1 46 437573746f6d" + std::string(P), "a1 18 1b" + std::string(P), "82 18 1b" + std::string(P),
          "a1 c0" + std::string(CUSTOM) + P}) {
        EXPECT_EQ(read<ProposedAction>(under_action(item)), custom) << item;
    }
    // Null stands for no action at all and is not an error, unlike the undefined value (f7)
    // refused below.
    EXPECT_EQ(read<ProposedAction>(under_action("f6")), ProposedAction{});
    // An empty map is enough as payload, because fields missing from it take their defaults.
    EXPECT_EQ(read<ProposedAction>(under_action("a1 73 4163636f756e74526567697374726174696f6e a0")),
              ProposedAction{Action{AccountRegistrationAction{}}});
    EXPECT_EQ(read<ProposedAction>(under_action("82 00 " + written(SendEmailAction{}))),
              ProposedAction{Action{SendEmailAction{}}});

    // Reported when the reader meets a map it does not take as the one-entry form and goes on to
    // look for a name or index in its place.
    const char* map_for_identifier = "invalid type: map, expected variant identifier";
    // Reported when a kind is named correctly but stands alone, with no payload around it.
    const char* bare = "invalid type: unit variant, expected newtype variant";
    // The offsets follow from the parts. A third element comes after 8 bytes of record, 1 of array
    // head, 7 of name and 57 of payload, at 73. A name without payload ends at 8 + 1 + 7 = 16.
    // Index 28 (18 1c) is one past the last kind. A one-entry map counts only with the head a1: b8
    // 01 means the same in CBOR but is refused, as is a tag before the map.
    check_errors({
        {"index 28", read_error<ProposedAction>(under_action("a1 18 1c" + std::string(P))),
         "invalid value: integer `28`, expected variant index 0 <= i < 28"},
        {"name in lower case", read_error<ProposedAction>(under_action("a1 66 637573746f6d" + std::string(P))),
         "unknown variant `custom`, expected one of `SendEmail`, `HttpRequest`, `ShellCommand`, `FileWrite`, "
         "`FileDelete`, `GitCommit`, `GitPush`, `KubeApply`, `DnsChange`, `Payment`, `AccountRegistration`, `ApiCall`, "
         "`MessageSend`, `CronJob`, `SecretUpdate`, `CloudCompute`, `CryptoTrade`, `CryptoTransfer`, `DataExport`, "
         "`AccessGrant`, `SocialPost`, `RecurringApproval`, `KubeDelete`, `DatabaseMutation`, `AgentSpawn`, "
         "`DataPurge`, `EvalRun`, `Custom`"},
        {"name not UTF-8", read_error<ProposedAction>(under_action("a1 62 70 ff" + std::string(P))),
         "invalid UTF-8 at offset 11"},
        {"bare name", read_error<ProposedAction>(under_action(CUSTOM)), bare},
        {"bare index", read_error<ProposedAction>(under_action("18 1b")), bare},
        {"one-entry map in a wider head", read_error<ProposedAction>(under_action("b8 01" + std::string(CUSTOM) + P)),
         map_for_identifier},
        {"tag before the map", read_error<ProposedAction>(under_action("c0 a1" + std::string(CUSTOM) + P)),
         map_for_identifier},
        {"undefined", read_error<ProposedAction>(under_action("f7")), "invalid type: null, expected variant identifier"},
        {"name without payload", read_error<ProposedAction>(under_action("81" + std::string(CUSTOM))),
         "array too short at offset 16"},
        {"indefinite, name without payload", read_error<ProposedAction>(under_action("9f" + std::string(CUSTOM) + "ff")),
         "array too short at offset 16"},
        {"empty array", read_error<ProposedAction>(under_action("80")), "array too short at offset 9"},
        {"a third element", read_error<ProposedAction>(under_action("83" + std::string(CUSTOM) + P + "00")),
         "trailing data at offset 73"},
        {"null payload", read_error<ProposedAction>(under_action("a1" + std::string(CUSTOM) + "f6")),
         "invalid type: null, expected struct CustomAction"},
        {"null registration", read_error<ProposedAction>(under_action("a1 73 4163636f756e74526567697374726174696f6e f6")),
         "invalid type: null, expected struct AccountRegistrationAction"},
    });
}

TEST(ProposedActions, HoldTheUnionInOneOptionalMember) {
    const ProposedAction custom{Action{CustomAction{}}};
    // The member is written as null when empty, not left out: 8 bytes of head and key plus f6 make
    // 9.
    check_defaults({default_case<ProposedAction>("no action", "a1 66 61 63 74 69 6f 6e f6", 9)});
    // A record may also come as an array of its fields in order, here with the single field null.
    EXPECT_EQ(read<ProposedAction>("81 f6"), ProposedAction{});
    // The key may be the field's index, 0 here, or on the next line its name as a byte string
    // (46).
    EXPECT_EQ(read<ProposedAction>("a1 00 a1" + std::string(CUSTOM) + P), custom);
    EXPECT_EQ(read<ProposedAction>("a1 46 616374696f6e a1" + std::string(CUSTOM) + P), custom);
    // The name `actions` and the index 1 match no field, so both entries are skipped, even with
    // undefined as their values.
    EXPECT_EQ(read<ProposedAction>("a2 67 616374696f6e73 f7 01 f7"), ProposedAction{});
    // Repetition is judged by the key, so a second `action` is refused although both values are
    // null. A negative integer is no field index and is refused, not skipped like an unknown one.
    check_errors({
        {"action twice, both null", read_error<ProposedAction>("a2" + key("action") + "f6" + key("action") + "f6"),
         "duplicate field `action`"},
        {"negative key", read_error<ProposedAction>("a1 20 f6"), "invalid type: integer `-1`, expected field identifier"},
        {"two nulls", read_error<ProposedAction>("82 f6 f6"), "trailing data at offset 2"},
    });
}

TEST(ProposedActions, RecurringApprovalWritesItsWidthsAndRefusesOthers) {
    // Varies only the three integer fields; the rest stay at their defaults. Passing `{}` for the
    // count means absent, while 0u is a present zero.
    auto recurring = [](std::int32_t risk, std::uint32_t hours, std::optional<std::uint32_t> count) {
        return written(RecurringApprovalAction{"", risk, hours, count, std::nullopt, {}});
    };
    check_defaults({default_case<RecurringApprovalAction>("recurring approval", DEFAULT_RECURRING, 94)});
    // Each value sits at an edge of its encoding: a present 0 is `00` and not null, -1 is `20`, 24
    // is the first to need an extra byte, and 4294967295 fills the four bytes after 1a.
    check_entries({
        {"a count of 0", recurring(0, 0, 0u), entry("max_count", "00")},
        {"risk -1", recurring(-1, 0, {}), entry("max_risk_level", "20")},
        {"24 hours", recurring(0, 24, {}), entry("duration_hours", "18 18")},
        {"the most hours", recurring(0, 4294967295u, {}), entry("duration_hours", "1a ff ff ff ff")},
    });
    // For an optional field an explicit null reads the same as a missing key.
    EXPECT_EQ(read<RecurringApprovalAction>("a1" + key("max_total_spend") + "f6"), RecurringApprovalAction{});
    // The input maps `k` to `a` and then `k` to `b`, and the later entry wins. Repeated keys are
    // allowed inside this map, while a repeated field of the record is an error.
    EXPECT_EQ(read<RecurringApprovalAction>("a1" + key("constraints") + "a2 61 6b 61 61 61 6b 61 62").constraints,
              (std::map<std::string, std::string>{{"k", "b"}}));
    // The integers lie just outside their types: 4294967296 is one above the largest u32 and
    // 2147483648 one above the largest i32. Null is refused for hours because that field is not
    // optional.
    check_errors({
        {"hours above u32", read_error<RecurringApprovalAction>("a1" + key("duration_hours") + "1b 00 00 00 01 00 00 00 00"),
         "invalid value: integer `4294967296`, expected u32"},
        {"negative hours", read_error<RecurringApprovalAction>("a1" + key("duration_hours") + "20"),
         "invalid value: integer `-1`, expected u32"},
        {"null hours", read_error<RecurringApprovalAction>("a1" + key("duration_hours") + "f6"),
         "invalid type: null, expected u32"},
        {"risk above i32", read_error<RecurringApprovalAction>("a1" + key("max_risk_level") + "1a 80 00 00 00"),
         "invalid value: integer `2147483648`, expected i32"},
        {"constraints twice",
         read_error<RecurringApprovalAction>("a2" + key("constraints") + "a0" + key("constraints") + "a0"),
         "duplicate field `constraints`"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
