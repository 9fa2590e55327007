// Agent loop event records: the event and its seven payloads. Everything is written as a
// map of every field except the four optional texts of a usage, which are left out when
// absent; only the optional payloads and texts take null.

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "schema_agent/agent_loop.hpp"
#include "schema_agent/support/records.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// The expected bytes are written in hex, spaced for reading. The opening ab is the head of a map
// of 11 entries, 60 is an empty text, 00 a zero and f6 a null, here standing for an absent
// payload. Fields come in the order in which full_event() fills them. The whole takes 110 bytes,
// the size given in WriteTheirMaps.
constexpr const char* DEFAULT_EVENT =
    "ab"
    " 6a 73657373696f6e5f6964 60"
    " 65 74735f6d73 00"
    " 64 6b696e64 00"
    " 65 726f756e64 00"
    " 66 616374696f6e f6"
    " 6b 6f62736572766174696f6e f6"
    " 6d 646966665f70726f706f73616c f6"
    " 65 66696e616c f6"
    " 67 6d657373616765 f6"
    " 70 70656e64696e675f617070726f76616c f6"
    " 65 7573616765 f6";
// Takes 24 bytes: 1 for the map head, 8 + 1 for the first name and its empty text, 13 + 1 for the
// second name and its zero. It is spliced into DEFAULT_EVENT where a payload replaces the null.
constexpr const char* DEFAULT_FINAL = "a2 67 636f6e74656e74 60 6c 746f74616c5f726f756e6473 00";
// The head a6 counts six entries, not ten, because the four optional texts are absent. Keep the
// head as the first two characters: tests skip it with DEFAULT_USAGE + 2 and put a7 in front when
// they append one text.
constexpr const char* DEFAULT_USAGE =
    "a6"
    " 65 6d6f64656c 60"
    " 6d 70726f6d70745f746f6b656e73 00"
    " 71 636f6d706c6574696f6e5f746f6b656e73 00"
    " 71 63616368655f726561645f746f6b656e73 00"
    " 75 63616368655f6372656174696f6e5f746f6b656e73 00"
    " 70 726561736f6e696e675f746f6b656e73 00";
// Used in both directions: as the expected output of a written action and as input that must read
// the same as the array form.
constexpr const char* SHELL_ACTION =
    "a3 69 746f6f6c5f6e616d65 65 7368656c6c 6e 617267756d656e74735f6a736f6e 62 7b7d 6c 746f6f6c5f63616c6c5f6964 62 6331";

// `bytes` with its first `from` replaced by `to`, all three in golden form.
std::string replaced(std::string bytes, const std::string& from, const std::string& to) {
    // The match is on text, so spacing must agree, which is why callers pass golden() results.
    // `from` has to occur: find() would otherwise return npos and replace() would throw
    // std::out_of_range.
    bytes.replace(bytes.find(from), from.size(), to);
    return bytes;
}

// Sets all four optional texts, so that all ten fields have something to write. The values differ
// from each other and from the defaults, which makes swapped fields visible; one count is negative
// because these are signed.
AgentUsage full_usage() {
    return AgentUsage{"m", 1, 2, 3, 4, -5, "r1", "m2", "done", "ok"};
}

// Fills every optional payload. Initialisation is by position, so a member added or moved in the
// struct shifts the values here.
AgentEvent full_event() {
    return AgentEvent{"s1", -1, 2, 3,
                      AgentAction{"shell", "{}", "c1"},
                      AgentObservation{"c1", "ok", true},
                      AgentDiffProposal{"a.txt", "x", "y", "p1", true},
                      AgentFinal{"ok", 3},
                      AgentMessage{"hi", "why", true},
                      AgentPendingApproval{"r1", "rm tmp", 2},
                      full_usage()};
}

// The number that ends each case is the record's field count: 10 for a usage, including the texts
// a default one leaves out, and 11 for an event. The struct name is the wording that read errors
// use after "expected".
TEST(AgentLoopRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<AgentAction>{"struct AgentAction", AgentAction{"shell", "{}", "c1"}, 3});
    check_conformance(ConformanceCase<AgentObservation>{"struct AgentObservation", {"c1", "ok", true}, 3});
    check_conformance(
        ConformanceCase<AgentDiffProposal>{"struct AgentDiffProposal", {"a.txt", "x", "y", "p1", true}, 5});
    check_conformance(ConformanceCase<AgentFinal>{"struct AgentFinal", {"ok", -1}, 2});
    check_conformance(ConformanceCase<AgentMessage>{"struct AgentMessage", {"hi", "why", true}, 3});
    check_conformance(
        ConformanceCase<AgentPendingApproval>{"struct AgentPendingApproval", {"r1", "rm tmp", -2}, 3});
    check_conformance(ConformanceCase<AgentUsage>{"struct AgentUsage", full_usage(), 10});
    check_conformance(ConformanceCase<AgentEvent>{"struct AgentEvent", full_event(), 11});
}

TEST(AgentLoopRecords, WriteTheirMaps) {
    AgentEvent with_final;
    // A payload that is present but default is not the same as an absent one: it is written as its
    // own map. The single null byte gives way to 24 bytes, so the event grows from 110 to 110 - 1
    // + 24 = 133.
    with_final.final = AgentFinal{};
    AgentUsage with_response_id;
    // One text present raises the map head from a6 to a7 and adds 15 bytes: 12 for the name with
    // its head and 3 for the value, so 102 becomes 117.
    with_response_id.response_id = "r1";
    struct Case {
        const char* what;
        std::string written;
        std::string bytes;
        // Length in encoded bytes, not in hex characters.
        std::size_t size;
    };
    // Small integers sit in their head byte, so -1, written 20, takes no more room than 0 and the
    // record stays at 24 or 49 bytes. The value 24 is the first that needs a byte of its own: 18
    // 18 in place of 00 turns 102 bytes into 103.
    const Case cases[] = {
        {"default event", written(AgentEvent{}), golden(DEFAULT_EVENT), 110},
        {"event with the default final", written(with_final),
         replaced(golden(DEFAULT_EVENT), golden("65 66696e616c f6"), golden(std::string("65 66696e616c ") + DEFAULT_FINAL)),
         133},
        {"default final", written(AgentFinal{}),
         golden("a2 67 63 6f 6e 74 65 6e 74 60 6c 74 6f 74 61 6c 5f 72 6f 75 6e 64 73 00"), 24},
        {"final ok in 3 rounds", written(AgentFinal{"ok", 3}),
         golden("a2 67 636f6e74656e74 62 6f6b 6c 746f74616c5f726f756e6473 03"), 26},
        {"final in -1 rounds", written(AgentFinal{"", -1}),
         golden("a2 67 636f6e74656e74 60 6c 746f74616c5f726f756e6473 20"), 24},
        {"default action", written(AgentAction{}),
         golden("a3 69 746f6f6c5f6e616d65 60 6e 617267756d656e74735f6a736f6e 60 6c 746f6f6c5f63616c6c5f6964 60"), 42},
        {"action ls", written(AgentAction{"ls", "{}", "c1"}),
         golden("a3 69 746f6f6c5f6e616d65 62 6c73 6e 617267756d656e74735f6a736f6e 62 7b7d"
                " 6c 746f6f6c5f63616c6c5f6964 62 6331"),
         48},
        {"action shell", written(AgentAction{"shell", "{}", "c1"}), golden(SHELL_ACTION), 51},
        {"default observation", written(AgentObservation{}),
         golden("a3 6c 746f6f6c5f63616c6c5f6964 60 67 636f6e74656e74 60 68 69735f6572726f72 f4"), 34},
        {"failed observation", written(AgentObservation{"c1", "ok", true}),
         golden("a3 6c 746f6f6c5f63616c6c5f6964 62 6331 67 636f6e74656e74 62 6f6b 68 69735f6572726f72 f5"), 38},
        {"default message", written(AgentMessage{}),
         golden("a3 67 636f6e74656e74 60 69 726561736f6e696e67 60 67 7061727469616c f4"), 30},
        {"default usage", written(AgentUsage{}), golden(DEFAULT_USAGE), 102},
        {"usage with a response id", written(with_response_id),
         golden(std::string("a7") + (DEFAULT_USAGE + 2) + " 6b 726573706f6e73655f6964 62 7231"), 117},
        {"usage with 24 prompt tokens", written(AgentUsage{"", 24, 0, 0, 0, 0, {}, {}, {}, {}}),
         replaced(golden(DEFAULT_USAGE), golden("6d 70726f6d70745f746f6b656e73 00"),
                  golden("6d 70726f6d70745f746f6b656e73 18 18")), 103},
        {"default diff proposal", written(AgentDiffProposal{}),
         golden("a5 64 70617468 60 6b 6f6c645f636f6e74656e74 60 6b 6e65775f636f6e74656e74 60"
                " 6b 70726f706f73616c5f6964 60 6b 676174655f706173736564 f4"),
         59},
        {"diff proposal that passed", written(AgentDiffProposal{"a.txt", "x", "y", "p1", true}),
         golden("a5 64 70617468 65 612e747874 6b 6f6c645f636f6e74656e74 61 78 6b 6e65775f636f6e74656e74 61 79"
                " 6b 70726f706f73616c5f6964 62 7031 6b 676174655f706173736564 f5"),
         68},
        {"default pending approval", written(AgentPendingApproval{}),
         golden("a3 73 617070726f76616c5f726571756573745f6964 60 6d 68756d616e5f73756d6d617279 60"
                " 6a 7269736b5f6c6576656c 00"),
         49},
        {"pending approval r1", written(AgentPendingApproval{"r1", "rm tmp", 2}),
         golden("a3 73 617070726f76616c5f726571756573745f6964 62 7231 6d 68756d616e5f73756d6d617279 66 726d20746d70"
                " 6a 7269736b5f6c6576656c 02"),
         57},
        {"pending approval at risk -1", written(AgentPendingApproval{"", "", -1}),
         golden("a3 73 617070726f76616c5f726571756573745f6964 60 6d 68756d616e5f73756d6d617279 60"
                " 6a 7269736b5f6c6576656c 20"),
         49},
    };
    // The size is stated by hand as a second check, so a slip in an expected text that happens to
    // agree with the writer can still show up.
    for (const auto& c : cases) {
        EXPECT_EQ(c.written, c.bytes) << c.what;
        EXPECT_EQ(hex(c.bytes).size(), c.size) << c.what;
    }

    // The time stamp takes the 8-byte argument only above 32 bits.
    struct Stamp {
        std::int64_t ts_ms;
        const char* bytes;
    };
    // 4294967295 is the largest value that fits the 4-byte form behind 1a, and 1700000000000 lies
    // above it. Negative numbers are stored as -1 - n, so -1 has n = 0 and fits in the single byte
    // 20.
    const Stamp stamps[] = {
        {1700000000000, "1b 00 00 01 8b cf e5 68 00"}, {4294967295, "1a ff ff ff ff"}, {-1, "20"}};
    for (const auto& s : stamps) {
        AgentEvent event;
        event.ts_ms = s.ts_ms;
        // The pattern starts after the name's length byte, which therefore stays in place, and
        // includes the name so that the zero of another field is not hit.
        EXPECT_EQ(written(event), replaced(golden(DEFAULT_EVENT), golden("74735f6d73 00"),
                                           golden(std::string("74735f6d73 ") + s.bytes)))
            << s.ts_ms;
    }
}

TEST(AgentLoopRecords, ReadTheirForms) {
    // A record may also come as an array, matched to fields by position. Head 82 gives two
    // elements, and the fields after them keep their defaults.
    const AgentEvent short_array = read<AgentEvent>("82 61 73 05");
    EXPECT_EQ(short_array.session_id, "s");
    EXPECT_EQ(short_array.ts_ms, 5);
    // The two forms can be mixed: the event is a map and the final inside it an array.
    EXPECT_EQ(read<AgentEvent>("a1" + key("final") + "82 62 6f6b 03").final, (AgentFinal{"ok", 3}));
    EXPECT_EQ(read<AgentFinal>("81 60"), AgentFinal{});
    EXPECT_EQ(read<AgentAction>("83 65 7368656c6c 62 7b7d 62 6331"), read<AgentAction>(SHELL_ACTION));
    // An integer key names a field by its position counted from zero, so 0 is the first field of
    // an action.
    EXPECT_EQ(read<AgentAction>("a1 00 65 7368656c6c").tool_name, "shell");
    // An action has positions 0 to 2. Key 3 is unknown and skipped together with its value,
    // leaving the default record.
    EXPECT_EQ(read<AgentAction>("a1 03 65 7368656c6c"), AgentAction{});
    EXPECT_TRUE(read<AgentDiffProposal>("a1 04 f5").gate_passed);
    // Position 4 exists in a diff proposal, as the line above shows, but not in this three-field
    // record, so even a boolean there is skipped.
    EXPECT_EQ(read<AgentPendingApproval>("a1 04 f5"), AgentPendingApproval{});
    EXPECT_EQ(read<AgentDiffProposal>("85 65 612e747874 61 78 61 79 62 7031 f5"),
              (AgentDiffProposal{"a.txt", "x", "y", "p1", true}));
    // The width of the encoding does not matter, only the value: 2 spread over eight bytes still
    // fits an i32.
    EXPECT_EQ(read<AgentPendingApproval>("a1 02 1b 00 00 00 00 00 00 00 02").risk_level, 2);
    // Lowest value an i32 takes: -1 - 0x7fffffff = -2147483648.
    EXPECT_EQ(read<AgentPendingApproval>("a1 02 3a 7f ff ff ff").risk_level, std::numeric_limits<std::int32_t>::min());

    // Only the session and a usage: every other member at its default, all 11 written back.
    AgentEvent expected;
    expected.session_id = "s";
    expected.usage = AgentUsage{"m", 0, 0, 0, 0, 0, {}, {}, {}, {}};
    const AgentEvent sparse = read<AgentEvent>("a2" + key("session_id") + "61 73" + key("usage") + "a1" + key("model") + "61 6d");
    EXPECT_EQ(sparse, expected);
    // Two hex characters are the first byte, so this compares just the map head: 11 entries
    // although only two were read.
    EXPECT_EQ(written(sparse).substr(0, 2), "ab");

    // A null optional text reads absent and is left out when written again.
    const AgentUsage nulled = read<AgentUsage>(std::string("a7") + (DEFAULT_USAGE + 2) + key("response_status") + "f6");
    EXPECT_EQ(nulled.response_status, std::nullopt);
    EXPECT_EQ(written(nulled), golden(DEFAULT_USAGE));
}

TEST(AgentLoopRecords, RefuseWhatTheirFieldsDoNotTake) {
    std::string tags;  // 127 tags; the first 126 of them as well
    // Each tag takes three characters, so substr(3) below drops exactly one and leaves 126.
    for (int i = 0; i < 127; ++i) tags += "c1 ";
    // "(read)" is the expected text where reading succeeds. The integers refused are one past the
    // limit: 80000000 in hex is 2147483648 and an i32 ends at 2147483647. Undefined, f7, is
    // refused even where null, f6, means absent, yet the message calls both null. A field counts
    // as seen once its name or position has appeared, so a null first value still makes the second
    // a duplicate. Offsets count bytes consumed: 127 tags and the map head make 128.
    check_errors({
        {"kind above i32", read_error<AgentEvent>("a1" + key("kind") + "1a 80 00 00 00"),
         "invalid value: integer `2147483648`, expected i32"},
        {"risk_level above i32", read_error<AgentPendingApproval>("a1" + key("risk_level") + "1a 80 00 00 00"),
         "invalid value: integer `2147483648`, expected i32"},
        {"prompt_tokens above i32", read_error<AgentUsage>("a1" + key("prompt_tokens") + "1a 80 00 00 00"),
         "invalid value: integer `2147483648`, expected i32"},
        {"ts_ms above i64", read_error<AgentEvent>("a1" + key("ts_ms") + "1b 80 00 00 00 00 00 00 00"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"risk_level null", read_error<AgentPendingApproval>("a1" + key("risk_level") + "f6"),
         "invalid type: null, expected i32"},
        {"action undefined", read_error<AgentEvent>("a1" + key("action") + "f7"),
         "invalid type: null, expected struct AgentAction"},
        {"final undefined", read_error<AgentEvent>("a1" + key("final") + "f7"),
         "invalid type: null, expected struct AgentFinal"},
        {"pending_approval undefined", read_error<AgentEvent>("a1" + key("pending_approval") + "f7"),
         "invalid type: null, expected struct AgentPendingApproval"},
        {"is_error 0", read_error<AgentObservation>("a1" + key("is_error") + "00"),
         "invalid type: integer `0`, expected a boolean"},
        {"is_error 1", read_error<AgentObservation>("a1" + key("is_error") + "01"),
         "invalid type: integer `1`, expected a boolean"},
        {"is_error null", read_error<AgentObservation>("a1" + key("is_error") + "f6"),
         "invalid type: null, expected a boolean"},
        {"content null", read_error<AgentFinal>("a1" + key("content") + "f6"), "invalid type: null, expected a string"},
        {"model null", read_error<AgentUsage>("a1" + key("model") + "f6"), "invalid type: null, expected a string"},
        {"optional text undefined", read_error<AgentUsage>("a1" + key("actual_model") + "f7"),
         "invalid type: null, expected a string"},
        {"bytes for an event", read_error<AgentEvent>("43 61 62 63"),
         "invalid type: byte array, expected struct AgentEvent"},
        {"bytes for a message", read_error<AgentMessage>("43 61 62 63"),
         "invalid type: byte array, expected struct AgentMessage"},
        {"bytes cut short", read_error<AgentEvent>("44 61 62 63"), "EOF while parsing a value at offset 4"},
        {"indefinite map cut short", read_error<AgentEvent>("bf"), "EOF while parsing a map at offset 1"},
        {"final twice, first null", read_error<AgentEvent>("bf" + key("final") + "f6" + key("final") + "a0 ff"),
         "duplicate field `final`"},
        {"message twice, first null", read_error<AgentEvent>("a2" + key("message") + "f6" + key("message") + "a0"),
         "duplicate field `message`"},
        {"response_id twice, first null",
         read_error<AgentUsage>("a2" + key("response_id") + "f6" + key("response_id") + "61 78"),
         "duplicate field `response_id`"},
        {"total_rounds by name, then by index", read_error<AgentFinal>("a2" + key("total_rounds") + "00 01 00"),
         "duplicate field `total_rounds`"},
        {"a third element of a final", read_error<AgentFinal>("83 60 00 00"), "trailing data at offset 3"},
        {"126 tags", read_error<AgentEvent>(tags.substr(3) + "a0"), "(read)"},
        {"127 tags", read_error<AgentEvent>(tags + "a0"), "recursion limit exceeded at offset 128"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
