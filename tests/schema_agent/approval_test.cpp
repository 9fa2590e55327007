// Approval records: the request, the decision and the execution record, their bytes and
// refusals, and as stored records their canonical bytes, hashes and identifiers.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "schema_agent/approval.hpp"
#include "schema_agent/stored_records.hpp"
#include "schema_agent/support/records.hpp"
#include "schema_agent/support/stored.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using primary_key::MarketData;
using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// Builds approval records, writes them to CBOR and compares the bytes with hand-written hex, then
// feeds altered hex back through the reader and compares records or error texts. The tests share
// the default decision's bytes and one filled-in shell request; nothing mutable passes between
// them, so they can run in any order. Two encodings are pinned side by side: the plain one keeps
// fields in declaration order and writes absent optionals as null, while the canonical one drops
// them and sorts its keys. Changing a field's name, position or optionality therefore moves the
// hex, the lengths and the digests together.
constexpr const char* DEFAULT_DECISION =
    "a8 6a 726571756573745f6964 60 68 6465636973696f6e 00 6a 646563696465645f6279 60"
    " 66 726561736f6e f6 74 6d6f6469666965645f616374696f6e5f6a736f6e f6"
    " 6d 646563696465645f61745f6d73 00 72 617070726f76616c5f7369676e6174757265 80"
    " 73 617070726f76616c5f7075626c69635f6b6579 80";

// Environment and labels are given out of key order on purpose of the canonical case, whose bytes
// hold A before B and a before z. Expiry is set to 0, a present value, so it stays in the
// canonical map, while the parent task and cooldown are left absent. The plain size, canonical
// hex, digest and identifier expected in later tests depend on these values, so an edit here has
// to be carried through to them all.
ApprovalRequest shell_request() {
    ApprovalRequest r;
    r.id = "r-1";
    r.action = ProposedAction{proposed_action::Action{ShellCommandAction{"ls", "/w", {{"B", "2"}, {"A", "1"}}, "", true, ""}}};
    r.risk_level = -1;
    r.labels = {{"z", "1"}, {"a", "2"}};
    r.expires_at_ms = 0;
    r.updated_at_ms = 1700000000123;
    return r;
}

// The trailing number in a case equals the number of fields in the record: 16 for the request,
// matching the b0 map head of its default bytes, and 8 for the decision, matching a8. The samples
// give each field a value unlike its default, so a field that is lost or swapped can show up. A
// new field needs a sample value and a higher count.
TEST(ApprovalRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<ApprovalRequest>{
        "struct ApprovalRequest",
        {"r1", "k1", "agent", "s1", ProposedAction{proposed_action::Action{CustomAction{"ping", "", {1}, 2}}}, 3, "h",
         "d", "t0", {"r0"}, {{"a", "1"}, {"b", "2"}}, 4, 5, 6, 7, 8},
        16});
    check_conformance(ConformanceCase<ApprovalDecision>{
        "struct ApprovalDecision", {"r1", 1, "ops", "fine", "{}", 9, {0, 0xff}, {1}}, 8});
}

TEST(ApprovalRecords, WriteTheirMaps) {
    // Varies the decision code alone and leaves the other fields at their defaults.
    auto decision = [](std::int32_t code) { return written(ApprovalDecision{"", code, "", {}, {}, 0, {}, {}}); };
    ApprovalDecision signed_decision;
    // Values on both sides of CBOR's one-byte limit: 0x00 and 0x17 fit in the head byte, while
    // 0x18 and 0xff need an 18 prefix. The list of four is thus written as 84 00 17 18 18 18 ff,
    // an array of integers and not a byte string.
    signed_decision.approval_signature = {0x00, 0x17, 0x18, 0xff};
    signed_decision.reason = "";
    ApprovalRequest expiring;
    expiring.risk_level = -1;
    // Zero is a real expiry and is written as 00; an expiry that was not set is written as f6. The
    // rows below check both, so the two cannot be merged.
    expiring.expires_at_ms = 0;
    ExecutionRecord failed;
    failed.audit_hash = {0x00, 0xff};
    failed.result = -1;
    check_defaults({
        default_case<ApprovalRequest>("request",
            "b0 62 6964 60 6f 6964656d706f74656e63795f6b6579 60 72 7265717565737465725f6167656e745f6964 60"
            " 74 7265717565737465725f73657373696f6e5f6964 60 66 616374696f6e f6 6a 7269736b5f6c6576656c 00"
            " 6d 68756d616e5f73756d6d617279 60 72 64657461696c65645f726561736f6e696e67 60"
            " 6e 706172656e745f7461736b5f6964 f6 73 72656c617465645f726571756573745f696473 80"
            " 66 6c6162656c73 a0 6d 637265617465645f61745f6d73 00 6d 657870697265735f61745f6d73 f6"
            " 6b 636f6f6c646f776e5f6d73 f6 66 737461747573 00 6d 757064617465645f61745f6d73 00", 230),
        default_case<ApprovalDecision>("decision", DEFAULT_DECISION, 121),
    });
    // Output and error are optionals and appear as f6, whereas the result is a plain integer whose
    // default is 00 and the audit hash an empty array, 80.
    EXPECT_EQ(written(ExecutionRecord{}),
              golden("a8 6a 726571756573745f6964 60 6c 657865637574696f6e5f6964 60 66 726573756c74 00"
                     " 6d 737461727465645f61745f6d73 00 6e 66696e69736865645f61745f6d73 00 66 6f7574707574 f6"
                     " 65 6572726f72 f6 6a 61756469745f68617368 80"))
        << "the execution record's value tree";
    // The canonical form of the same request is 333 bytes. The 29 bytes between them are its two
    // null entries: parent_task_id takes 16 (head, 14 letters, f6) and cooldown_ms 13.
    EXPECT_EQ(schema_base::to_cbor(shell_request())->size(), 362u);
    // CBOR stores a negative number as -1 minus the written value, so -1 becomes 20 and -25
    // becomes 38 18, where 0x18 is 24.
    check_entries({
        {"decision -1", decision(-1), entry("decision", "20")},
        {"decision -25", decision(-25), entry("decision", "38 18")},
        {"the highest decision", decision(std::numeric_limits<std::int32_t>::max()), entry("decision", "1a 7f ff ff ff")},
        {"signature bytes", written(signed_decision), entry("approval_signature", "84 00 17 18 18 18 ff")},
        {"an empty reason", written(signed_decision), entry("reason", "60")},
        {"risk -1", written(expiring), entry("risk_level", "20")},
        {"expiry at 0", written(expiring), entry("expires_at_ms", "00")},
        {"no expiry", written(ApprovalRequest{}), entry("expires_at_ms", "f6")},
        {"audit hash bytes", written(failed), entry("audit_hash", "82 00 18 ff")},
        {"result -1", written(failed), entry("result", "20")},
    });
}

TEST(ApprovalRecords, ReadTheirFieldsAndRefuseOthers) {
    // An integer key selects a field by its position from zero, so key 0 is the id.
    EXPECT_EQ(read<ApprovalRequest>("a1 00 63 722d31").id, "r-1");
    EXPECT_EQ(read<ApprovalRequest>("a1" + key("parent_task_id") + "f6"), ApprovalRequest{});
    // A text field also takes a byte string: 42 6869 is two bytes that read as "hi". The signature
    // below is stricter and refuses one.
    EXPECT_EQ(read<ApprovalRequest>("a1" + key("human_summary") + "42 6869").human_summary, "hi");
    // The d9 d9 f7 prefix is CBOR's self-description tag; the reader steps over it and reads the
    // empty map behind it as a default record.
    EXPECT_EQ(read<ApprovalRequest>("d9 d9 f7 a0"), ApprovalRequest{});
    // An array fills fields in declaration order and may stop early, leaving the rest at their
    // defaults. Reordering the struct's members would change what such input means.
    const auto three = read<ApprovalRequest>("83 61 61 61 62 61 63");
    EXPECT_EQ(three.id + three.idempotency_key + three.requester_agent_id, "abc");
    EXPECT_EQ(read<ApprovalDecision>("83 61 72 02 63 6f7073"), (ApprovalDecision{"r", 2, "ops", {}, {}, 0, {}, {}}));

    // The default decision is 121 bytes long, so the added zero is byte 122. The reported offset
    // counts that extra byte, which is why 122 is expected and not 121.
    auto longer = hex(DEFAULT_DECISION);
    longer.push_back(0);
    const auto trailing = schema_base::from_cbor<ApprovalDecision>(longer);
    ASSERT_FALSE(trailing);
    // Null is accepted for an optional but not for a plain string or list. The undefined value f7
    // is refused even for the optional reason, and the message calls it null. A repeated key is an
    // error even when both values are equal.
    check_errors({
        {"default decision and one byte", trailing.error().display(), "trailing data at offset 122"},
        {"null id", read_error<ApprovalRequest>("a1" + key("id") + "f6"), "invalid type: null, expected a string"},
        {"id twice", read_error<ApprovalRequest>("a2" + key("id") + "60" + key("id") + "60"), "duplicate field `id`"},
        {"decision above i32", read_error<ApprovalDecision>("a1" + key("decision") + "1a 80 00 00 00"),
         "invalid value: integer `2147483648`, expected i32"},
        {"signature as a byte string", read_error<ApprovalDecision>("a1" + key("approval_signature") + "44 00 17 18 ff"),
         "invalid type: byte array, expected a sequence"},
        {"signature byte 256", read_error<ApprovalDecision>("a1" + key("approval_signature") + "81 19 01 00"),
         "invalid value: integer `256`, expected u8"},
        {"null signature", read_error<ApprovalDecision>("a1" + key("approval_signature") + "f6"),
         "invalid type: null, expected a sequence"},
        {"undefined reason", read_error<ApprovalDecision>("a1" + key("reason") + "f7"), "invalid type: null, expected a string"},
        {"decided_at_ms twice", read_error<ApprovalDecision>("a2" + key("decided_at_ms") + "00" + key("decided_at_ms") + "00"),
         "duplicate field `decided_at_ms`"},
    });
}

TEST(ApprovalRecords, HashTheirCanonicalBytesWithoutAbsentMembers) {
    // Keys are ordered by length first and then by their bytes, so id comes before labels, and
    // labels before status. Dropping absent members takes the default request from 16 entries to
    // 12 and from 230 bytes to 178; the decision loses reason and modified_action_json, 30 bytes
    // in all. The digests cover these exact bytes.
    check_canonical({
        canonical_case("default request", ApprovalRequest{},
            "ac 62 6964 60 66 6c6162656c73 a0 66 737461747573 00 6a 7269736b5f6c6576656c 00"
            " 6d 637265617465645f61745f6d73 00 6d 68756d616e5f73756d6d617279 60"
            " 6d 757064617465645f61745f6d73 00 6f 6964656d706f74656e63795f6b6579 60"
            " 72 64657461696c65645f726561736f6e696e67 60 72 7265717565737465725f6167656e745f6964 60"
            " 73 72656c617465645f726571756573745f696473 80 74 7265717565737465725f73657373696f6e5f6964 60",
            178, "8648619f797beb73d06fb8453fa2cf0871aa6a8d21b8b6fbf4b8e397dd4886ff"),
        canonical_case("default decision", ApprovalDecision{},
            "a6 68 6465636973696f6e 00 6a 646563696465645f6279 60 6a 726571756573745f6964 60"
            " 6d 646563696465645f61745f6d73 00 72 617070726f76616c5f7369676e6174757265 80"
            " 73 617070726f76616c5f7075626c69635f6b6579 80",
            91, "1d2d715ae9cc9d18e068d3ae11dcbd1b018b406ea585d8a1683bf0010dcb3b76"),
        canonical_case("default execution", ExecutionRecord{},
            "a6 66 726573756c74 00 6a 61756469745f68617368 80 6a 726571756573745f6964 60"
            " 6c 657865637574696f6e5f6964 60 6d 737461727465645f61745f6d73 00"
            " 6e 66696e69736865645f61745f6d73 00",
            78, "46aa8c3ececbc7b288f00c3009c4ded27263983eedac34a4daa7fe49ccd9c883"),
        canonical_case("shell command request", shell_request(),
            "ae62696463722d3166616374696f6ea166616374696f6ea16c5368656c6c436f6d6d616e64a667636f6d6d616e64626c7367707572706f7365"
            "606b656e7669726f6e6d656e74a261416131614261326b7461726765745f686f7374606e69735f6465737472756374697665f571776f726b69"
            "6e675f6469726563746f7279622f77666c6162656c73a261616132617a613166737461747573006a7269736b5f6c6576656c206d6372656174"
            "65645f61745f6d73006d657870697265735f61745f6d73006d68756d616e5f73756d6d617279606d757064617465645f61745f6d731b000001"
            "8bcfe5687b6f6964656d706f74656e63795f6b6579607264657461696c65645f726561736f6e696e6760727265717565737465725f6167656e"
            "745f6964607372656c617465645f726571756573745f69647380747265717565737465725f73657373696f6e5f696460",
            333, "1794a0aa78d3f8da8383300330a00231ec81b63f22f2d3e8821027ea3d503651"),
    });
    // An absent output leaves no key in the canonical map, while an empty one adds the key with
    // 60, so the digests must differ.
    ExecutionRecord empty_output;
    empty_output.output = "";
    EXPECT_NE(digest(empty_output), digest(ExecutionRecord{})) << "an empty output is not an absent one";
}

TEST(ApprovalRecords, KeyTheirIdentifierAndTime) {
    // A negative time checks that the sign is kept in the identifier, giving "::-5".
    ApprovalDecision before_epoch;
    before_epoch.decided_at_ms = -5;
    const auto execution = key_of(ExecutionRecord{}).record_element_key_id->reported_key_id;
    struct Case {
        std::string reported;
        const char* expected;
    };
    // A decision is identified by its request id, two colons and the decision time in
    // milliseconds, so two decisions on one request at different times get different identifiers.
    // With an empty request id the separator stays, as in "::0". The "(none)" fallback keeps a
    // missing identifier distinct from the empty one that a default execution record reports.
    const Case ids[] = {
        {key_of(shell_request()).record_element_key_id->reported_key_id->reported_identifier.value_or("(none)"), "r-1"},
        {MarketData<ApprovalDecision>::reported_id(ApprovalDecision{}), "::0"},
        {MarketData<ApprovalDecision>::reported_id(ApprovalDecision{"req-7", 0, "", {}, {}, 1700000000123, {}, {}}),
         "req-7::1700000000123"},
        {MarketData<ApprovalDecision>::reported_id(before_epoch), "::-5"},
        {execution->reported_identifier.value_or("(none)"), ""},
    };
    for (const auto& c : ids) EXPECT_EQ(c.reported, c.expected);
    // A time of 0 is still reported as a time and not treated as absent.
    EXPECT_EQ(execution->reported_time, primary_key::time_data_from_ms(0));
}

}  // namespace
}  // namespace morvane::schema_agent
