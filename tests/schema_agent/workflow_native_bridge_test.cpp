// Native executor bridge messages: optional nested event, correlation, shell payload and
// outcome written as null when absent, the envelope's run identity kept apart from its
// correlation's, and the one depth budget for tags and records alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "schema_agent/support/wire.hpp"
#include "schema_agent/workflow_native_bridge.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::check_conformance;
using schema_base::testing::ConformanceCase;
using namespace testing;

// Aggregate initialisation fills the 17 members by position, so a value moved here lands in
// another field. The integers sit at the maximum of their type, which gives them their widest
// encoding.
const AgentWorkflowNativeCorrelation CORRELATION{U32_MAX, "o", "w", "b", U64_MAX, "e", "tmux-1", "c1", "s1", U32_MAX,
    U32_MAX, U64_MAX, "$1", U32_MAX, U64_MAX, "/tmp/tmux-0/default", "n1"};

// Sets three members and leaves the rest of the event at its defaults. The time of -1 brings in a
// negative integer, which CBOR holds as the single byte 20.
AgentEvent final_event() {
    AgentEvent event;
    event.session_id = "s";
    event.ts_ms = -1;
    event.final = AgentFinal{"ok", 3};
    return event;
}

// Envelope whose own run is "a" while its correlation names run "b".
AgentWorkflowNativeEventEnvelope envelope() {
    // Both optional records are present, so this value covers the nested event and correlation
    // that a default envelope writes as null.
    return {U32_MAX, "o", "w", "a", U64_MAX, "e", "tmux-1", final_event(), CORRELATION};
}

// Builds input in the hex notation of the read cases: tagged(2, "a0") gives "c1 c1 a0", two tags
// around an empty map. The space after each head keeps the bytes apart.
std::string tagged(int tags, const char* item) {
    std::string input;
    for (int i = 0; i < tags; ++i) input += "c1 ";
    return input + item;
}

// Each case pairs the name that read errors print after "expected" with a sample value and the
// type's field count.
TEST(WorkflowNativeBridge, ConformToTheSharedRules) {
    // The count must agree with the map head on the wire: 17 fields give a0 + 17 = b1, the first
    // byte expected of the default correlation below.
    check_conformance(ConformanceCase<AgentWorkflowNativeCorrelation>{
        "struct AgentWorkflowNativeCorrelation", CORRELATION, 17});
    check_conformance(ConformanceCase<AgentWorkflowNativeEventEnvelope>{
        "struct AgentWorkflowNativeEventEnvelope", envelope(), 9});
    // No member is left at its default, so a dropped field would change the value.
    check_conformance(ConformanceCase<AgentWorkflowNativeEventAck>{
        "struct AgentWorkflowNativeEventAck", AgentWorkflowNativeEventAck{U32_MAX, true, "ev", "late", true}, 5});
    // The shell payload is the tenth of 12 values, which is why the read cases below address it by
    // the integer key 09.
    check_conformance(ConformanceCase<AgentWorkflowToolRequest>{"struct AgentWorkflowToolRequest",
        AgentWorkflowToolRequest{U32_MAX, "q", "o", "w", "r", U64_MAX, "e", "tu", "co",
            ExecShellPayload{"src", "ls", {"ls", "-l"}, U64_MAX, {"PATH"}, {"vault:k"}, 4096}, "sha256:ab", U64_MAX},
        12});
    // The inner braces of {{}} make a list of one default artifact reference, not an empty list,
    // so the outcome carries a nested record as well as its output bytes.
    check_conformance(ConformanceCase<AgentWorkflowToolResponse>{"struct AgentWorkflowToolResponse",
        AgentWorkflowToolResponse{U32_MAX, "q", I32_MIN, ShellOutcomePayload{-1, 9, 10, true, {'o'}, {'e'}, {{}}},
            "ev", "killed"},
        6});
}

// A case gives a label, the written bytes, their total length, where to look, and the expected
// bytes. A length of 0 stands for one not stated: the default correlation appears once with 262
// and once with 0.
TEST(WorkflowNativeBridge, WriteEveryFieldWithAbsentRecordsAsNull) {
    AgentWorkflowNativeCorrelation far_epoch;
    far_epoch.execution_epoch = U64_MAX;
    AgentWorkflowToolResponse failed;
    failed.status = -1;
    // Text of up to 23 letters has its length in the head byte, so the 25-letter key needs 78 19.
    // The acknowledgement's 53 bytes are one map head plus entries of 9, 10, 10, 12 and 11 bytes.
    check_written({
        {"the default correlation", written(AgentWorkflowNativeCorrelation{}), 262, At::begins,
         "b1 67 'version' 00 68 'owner_id' 60"},
        {"a 25-letter key takes a two-byte head", written(AgentWorkflowNativeCorrelation{}), 0, At::holds,
         "78 19 'tmux_session_created_at_s' 00"},
        {"the largest epoch", written(far_epoch), 0, At::holds, "6f 'execution_epoch' 1b ff ff ff ff ff ff ff ff"},
        {"an acknowledgement", written(AgentWorkflowNativeEventAck{1, true, "", "", false}), 53, At::whole,
         "a5 67 'version' 01 68 'accepted' f5 68 'event_id' 60 6a 'diagnostic' 60 69 'retryable' f4"},
        {"the default envelope", written(AgentWorkflowNativeEventEnvelope{}), 110, At::ends,
         "65 'event' f6 6b 'correlation' f6"},
        {"the default tool request", written(AgentWorkflowToolRequest{}), 158, At::holds, "65 'shell' f6"},
        {"the default tool response", written(AgentWorkflowToolResponse{}), 70, At::whole,
         "a6 67 'version' 00 6a 'request_id' 60 66 'status' 00 67 'outcome' f6 71 'terminal_event_id' 60"
         " 6a 'diagnostic' 60"},
        {"a negative status", written(failed), 0, At::holds, "66 'status' 20"},
        // Both run identities go back out as they came in.
        {"the envelope's own run", written(envelope()), 0, At::holds, "66 'run_id' 61 'a'"},
        {"the correlation's run", written(envelope()), 0, At::holds, "66 'run_id' 61 'b'"},
    });
}

// A read case gives the input and either the value it must produce or nullopt with the exact error
// text, so rewording a reader's message breaks these tests.
TEST(WorkflowNativeBridge, ReadOptionalRecordsKeysAndDepth) {
    AgentWorkflowNativeEventAck version_7;
    version_7.version = 7;
    // Integer keys are field positions: 00 is the version, 05 lies past the last of five fields
    // and is skipped with its value, and a negative key is refused. The stray byte after the
    // 53-byte record is reported at offset 54, itself counted. For depth, 126 tags and the map
    // make 127 levels and pass; one more tag fails.
    check_wire_reads<AgentWorkflowNativeEventAck>({
        {written(AgentWorkflowNativeEventAck{1, true, "", "", false}) + " 00", std::nullopt,
         "trailing data at offset 54"},
        {"a1 00 07", version_7},
        {"a1 05 07", AgentWorkflowNativeEventAck{}},
        {"a1 20 07", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"05", std::nullopt, "invalid type: integer `5`, expected struct AgentWorkflowNativeEventAck"},
        {"f6", std::nullopt, "invalid type: null, expected struct AgentWorkflowNativeEventAck"},
        {"a1 01 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 00 1b 00 00 00 01 00 00 00 00", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        // Tags take levels of the same budget as maps and arrays.
        {tagged(126, "a0"), AgentWorkflowNativeEventAck{}},
        {tagged(127, "a0"), std::nullopt, "recursion limit exceeded at offset 128"},
    });
    // CBOR undefined, f7, does not count as an absent record: it reaches the nested reader, which
    // refuses it and calls it null. The last case reads back what was written and so keeps both
    // run identities.
    check_wire_reads<AgentWorkflowNativeEventEnvelope>({
        {"a1 07 f7", std::nullopt, "invalid type: null, expected struct AgentEvent"},
        {"a1 08 f7", std::nullopt, "invalid type: null, expected struct AgentWorkflowNativeCorrelation"},
        {written(envelope()), envelope()},
    });
    AgentWorkflowNativeCorrelation run_x;
    run_x.run_id = "x";
    AgentWorkflowNativeCorrelation owner_abc;
    owner_abc.owner_id = "abc";
    // Byte strings are taken both as keys (46) and as text values (43). In the last case the
    // repeated key is refused before its value is read, since the ff there could not start a
    // value.
    check_wire_reads<AgentWorkflowNativeCorrelation>({
        {"a1 46 'run_id' 61 78", run_x},
        {"a1 01 43 61 62 63", owner_abc},
        {"a1 0d 1b 00 00 00 01 00 00 00 00", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {"a1 09 20", std::nullopt, "invalid value: integer `-1`, expected u32"},
        {"a1 0a f7", std::nullopt, "invalid type: null, expected u32"},
        {"a2 67 'attempt' 00 67 'attempt' ff", std::nullopt, "duplicate field `attempt`"},
    });
    AgentWorkflowToolRequest only_id;
    only_id.request_id = "q";
    // Present with default content, which must stay distinct from a request that has no shell at
    // all.
    AgentWorkflowToolRequest default_shell;
    default_shell.shell = ExecShellPayload{};
    // A record may also come as an array in field order. Nine items stop before the shell and
    // leave it absent, while a tenth item of a0 makes it present. A null shell still counts as
    // seen, so giving it again by number is a duplicate.
    check_wire_reads<AgentWorkflowToolRequest>({
        {"a1 6a 'request_id' 61 'q'", only_id},
        {"a1 09 f6", AgentWorkflowToolRequest{}},
        {"a1 09 a0", default_shell},
        {"a2 65 'shell' f6 09 a0", std::nullopt, "duplicate field `shell`"},
        {"a1 09 f7", std::nullopt, "invalid type: null, expected struct ExecShellPayload"},
        {"9f 00 60 60 60 60 00 60 60 60 ff", AgentWorkflowToolRequest{}},
        {"8a 00 60 60 60 60 00 60 60 60 a0", default_shell},
        {"62 68 69", std::nullopt, "invalid type: string \"hi\", expected struct AgentWorkflowToolRequest"},
    });
    AgentWorkflowToolResponse failed;
    failed.status = -1;
    // Three items or four with a closing null give the same default response, because missing
    // trailing fields keep their defaults. The refused status 2147483648 is one above the largest
    // i32.
    check_wire_reads<AgentWorkflowToolResponse>({
        {"84 00 60 00 f6", AgentWorkflowToolResponse{}},
        {"9f 00 60 00 ff", AgentWorkflowToolResponse{}},
        {"a1 03 f7", std::nullopt, "invalid type: null, expected struct ShellOutcomePayload"},
        {"a1 02 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 46 'status' 20", failed},
        // A key of the nested outcome names nothing at the top level.
        {"a1 69 'exit_code' 05", AgentWorkflowToolResponse{}},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
