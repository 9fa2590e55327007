// Workflow commands, events and the two integrity diagnostics: carried records kept as
// opaque byte strings, digests as text except the fenced event's, and the event's
// artifact list.

#include <gtest/gtest.h>

#include <cstdint>

#include "schema_agent/support/wire.hpp"
#include "schema_agent/workflow_integrity.hpp"
#include "schema_agent/workflow_journal.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::check_conformance;
using schema_base::testing::ConformanceCase;
using namespace testing;
using Command = AgentWorkflowCommand;

// Covers the CBOR form of the workflow journal records: commands, events, and the fenced-event and
// integrity-conflict diagnostics. The two large constants set limit values in wide records and
// feed the conformance checks, while the write and read tables start from default records and
// change one field at a time. Fields holding carried records are treated as plain bytes and are
// not parsed, which the tests show by filling them with arbitrary content. Initializers are
// positional, so adding or moving a field means updating these constants and the integer keys in
// the tables.
const AgentWorkflowCommand COMMAND{"c", "o", "w", "r", "s", U32_MAX, U32_MAX, U64_MAX, "e", I32_MIN, I32_MAX, U64_MAX,
    "ik", "ca", "co", "rr", "psh", "rv", "rn", "type.url/ExecShellPayload", {0xa0}, "pd", I64_MIN};

// The carried bytes are no CBOR at all; they come back as they went.
const AgentWorkflowEvent EVENT{"ev", "o", "w", "r", "s", U32_MAX, 1, U64_MAX, "e", "c", -1, I32_MIN, I32_MAX, "src",
    "p", U64_MAX, "ca", "co", "rr", "psh", "rv", I64_MIN, I64_MAX, "pt", {0xff, 0x1c}, "pd",
    {{"a1", "o1", "d1", "m1", 1, "r1"}, {"a2", "o2", "d2", "m2", I64_MIN, "r2"}}, "cpd", "crp", "diag", {0xff}, "rrd",
    "lh", U64_MAX, "ct", {0x9f}, "cd", "crt", {0xc0}, "crd"};

TEST(WorkflowJournalRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<AgentWorkflowCommand>{"struct AgentWorkflowCommand", COMMAND, 23});
    // The event's two artifact references differ in each field, so a lost, repeated or swapped
    // entry changes the result.
    check_conformance(ConformanceCase<AgentWorkflowEvent>{"struct AgentWorkflowEvent", EVENT, 40});
    // The digest is given as bytes here, whereas the evidence record below takes its digests as
    // text.
    check_conformance(ConformanceCase<AgentWorkflowFencedEventDiagnostic>{"struct AgentWorkflowFencedEventDiagnostic",
        AgentWorkflowFencedEventDiagnostic{"ev", {0xff}, {0xab, 0xcd}, "pk", "stale epoch"}, 5});
    check_conformance(ConformanceCase<AgentWorkflowIntegrityConflictEvidence>{
        "struct AgentWorkflowIntegrityConflictEvidence",
        AgentWorkflowIntegrityConflictEvidence{"ev", "pk", {0x01}, "d1", {0x02, 0x03}, "d2", "same sequence"}, 7});
}

TEST(WorkflowJournalRecords, WriteEveryFieldWithCarriedRecordsAsByteStrings) {
    // 23 fields are the most that fit in a one-byte map head, b7; the event's 40 need b8 28.
    // Likewise a 24-letter key takes 78 18 and a 26-letter key 78 1a. Empty byte strings show as
    // 40 and empty text as 60, which is how the default rows tell the two kinds of digest apart.
    check_written({
        {"the default command", written(AgentWorkflowCommand{}), 327, At::begins, "b7 6a 'command_id' 60"},
        {"the default command ends with its time", written(AgentWorkflowCommand{}), 0, At::ends,
         "6d 'created_at_ms' 00"},
        {"a negative command kind", written(with<Command>([](auto& r) { r.command_kind = -1; })), 0, At::holds,
         "6c 'command_kind' 20"},
        {"the largest step", written(with<Command>([](auto& r) { r.step_ordinal = U32_MAX; })), 0, At::holds,
         "6c 'step_ordinal' 1a ff ff ff ff"},
        {"the default event", written(AgentWorkflowEvent{}), 628, At::begins, "b8 28 68 'event_id' 60"},
        {"a 24-letter key takes a two-byte head", written(AgentWorkflowEvent{}), 0, At::holds,
         "78 18 'lease_holder_instance_id' 60"},
        {"the default fenced-event diagnostic", written(AgentWorkflowFencedEventDiagnostic{}), 109, At::whole,
         "a5 71 'original_event_id' 60 74 'original_event_bytes' 40 75 'original_event_digest' 40"
         " 77 'original_primary_key_id' 60 71 'rejection_context' 60"},
        {"the default integrity evidence", written(AgentWorkflowIntegrityConflictEvidence{}), 140, At::whole,
         "a7 74 'conflicting_event_id' 60 78 1a 'conflicting_primary_key_id' 60 71 'first_event_bytes' 40"
         " 72 'first_event_digest' 60 72 'second_event_bytes' 40 73 'second_event_digest' 60 66 'reason' 60"},
        {"an evidence digest is text", written(AgentWorkflowIntegrityConflictEvidence{"", "", {}, "abc", {}, "", ""}),
         0, At::holds, "72 'first_event_digest' 63 61 62 63"},
    });
}

TEST(WorkflowJournalRecords, ReadByteStringsKeysAndCodes) {
    // Position 16 hex is 22, the last command field, and 17 hex is one past it and ignored. Key 14
    // hex is payload_bytes, which may arrive as bytes, as text or as an array of integers; in the
    // array, 255 needs the two bytes 18 ff. Naming the field by text and then by position is still
    // a duplicate.
    check_wire_reads<AgentWorkflowCommand>({
        {"a1 16 05", with<Command>([](auto& r) { r.created_at_ms = 5; })},
        {"a1 17 05", AgentWorkflowCommand{}},
        {"a1 14 62 61 62", with<Command>([](auto& r) { r.payload_bytes = {0x61, 0x62}; })},
        {"a1 14 82 00 18 ff", with<Command>([](auto& r) { r.payload_bytes = {0x00, 0xff}; })},
        {"a2 6d 'payload_bytes' 40 14 40", std::nullopt, "duplicate field `payload_bytes`"},
        {"a1 05 1b 00 00 00 01 00 00 00 00", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {"a1 0b 20", std::nullopt, "invalid value: integer `-1`, expected u64"},
    });
    // Whatever form the bytes were read from, they are written as a byte string: the array 82 00
    // 18 ff becomes 42 00 ff. A record read and rewritten can therefore differ from its input
    // bytes.
    check_written({
        {"bytes read from text are written as bytes", written(read<AgentWorkflowCommand>("a1 14 62 61 62")), 0,
         At::holds, "6d 'payload_bytes' 42 61 62"},
        {"bytes read from an array are written as bytes", written(read<AgentWorkflowCommand>("a1 14 82 00 18 ff")), 0,
         At::holds, "6d 'payload_bytes' 42 00 ff"},
        {"a digest read from text is written as bytes",
         written(read<AgentWorkflowFencedEventDiagnostic>("a1 02 63 61 62 63")), 0, At::holds,
         "75 'original_event_digest' 43 61 62 63"},
    });
    // Positions from 24 up need a two-byte key, so payload_bytes is 18 18. Key 18 28 is 40, one
    // past the last field; its value and that of 'timeout_ms' are nested, and must be skipped
    // whole for the reader to find the next key. Null does not stand for an empty list or string.
    // 3a 7f ff ff ff is -1-(2^31-1), exactly the int32 minimum.
    check_wire_reads<AgentWorkflowEvent>({
        {"a1 18 18 42 01 02", with<AgentWorkflowEvent>([](auto& r) { r.payload_bytes = {1, 2}; })},
        {"a1 6d 'artifact_refs' 80", AgentWorkflowEvent{}},
        // The root request has no type-URL field: that key is skipped like any unknown one.
        {"a2 18 28 a1 61 78 80 6a 'timeout_ms' 82 a0 80", AgentWorkflowEvent{}},
        {"a1 75 'root_request_type_url' 61 78", AgentWorkflowEvent{}},
        {"a2 6a 'command_id' 60 09 05", std::nullopt, "duplicate field `command_id`"},
        {"a1 18 1a f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1 18 1d f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1 0c 3a 7f ff ff ff", with<AgentWorkflowEvent>([](auto& r) { r.event_type = I32_MIN; })},
        {"a1 0c 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
    });
    // Text is accepted for the byte-valued digest and kept as its raw characters, but null is
    // refused rather than read as empty.
    check_wire_reads<AgentWorkflowFencedEventDiagnostic>({
        {"a1 02 63 61 62 63", AgentWorkflowFencedEventDiagnostic{"", {}, {0x61, 0x62, 0x63}, "", ""}},
        {"a1 01 f6", std::nullopt, "invalid type: null, expected byte array"},
    });
    // All seven fields are given by position, with 40 in the two byte fields and 60 in the text
    // ones.
    check_wire_reads<AgentWorkflowIntegrityConflictEvidence>({
        {"87 60 60 40 60 40 60 60", AgentWorkflowIntegrityConflictEvidence{}},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
