// The command payloads: every field written (an absent harness spec as null), session and
// grace fields shared by name across payloads, and payloads read from each other's maps.

#include <gtest/gtest.h>

#include <cstdint>

#include "schema_agent/support/wire.hpp"
#include "schema_agent/workflow_command_payloads.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::check_conformance;
using schema_base::testing::ConformanceCase;
using namespace testing;

// Fixes the CBOR form of the workflow command payloads. Each payload type goes through the shared
// conformance checks with its field count, then through tables of exact bytes, then through reads
// that succeed or fail with a given message. The constants here are shared between those steps:
// this fully filled spec sits inside an ensure-session payload, while the checkpoint and resume
// records are written by one test and read back by another, including as each other's type.
const AgentWorkflowHarnessSpec COMMAND_HARNESS{
    "run", {"-v"}, {{"HOME", "/h"}}, {"vault:k"}, "src", "cli", "image", "ref", "p", true};

// Each value adds two bytes to the 80-byte default encoding: three two-letter strings, and 300,
// whose head grows from 00 to 19 01 2c. That gives the 88 bytes expected in the write table.
const CheckpointPayload CHECKPOINT{"c1", 300, "s1", "ab"};
// Shares 'checkpoint_id' with CHECKPOINT, and holds the same 300 under a different name at the
// same position, so a cross-read that matched by position instead of name would show up as a wrong
// generation.
const ResumeRunPayload RESUME{"c1", 300, "p", "e1"};

TEST(WorkflowCommandPayloads, ConformToTheSharedRules) {
    // U64_MAX in both unsigned fields needs the full eight-byte integer form, and the lists have
    // different lengths so that swapping them would change the record.
    check_conformance(ConformanceCase<ExecShellPayload>{"struct ExecShellPayload",
        ExecShellPayload{"src", "make", {"make", "-j3"}, U64_MAX, {"PATH", "HOME"}, {"vault:k"}, U64_MAX}, 7});
    // The optional spec is present here; its absent form, written as null, is covered by the write
    // table.
    check_conformance(ConformanceCase<EnsureSessionPayload>{
        "struct EnsureSessionPayload", EnsureSessionPayload{"s1", "src", "claude", "prev", COMMAND_HARNESS}, 5});
    check_conformance(
        ConformanceCase<SendInputPayload>{"struct SendInputPayload", SendInputPayload{"s1", "ls\n", "7"}, 3});
    check_conformance(
        ConformanceCase<StopSessionPayload>{"struct StopSessionPayload", StopSessionPayload{"s1", U64_MAX}, 2});
    check_conformance(ConformanceCase<CheckpointPayload>{
        "struct CheckpointPayload", CheckpointPayload{"c1", U64_MAX, "s1", "sha256:ab"}, 4});
    check_conformance(ConformanceCase<ResumeRunPayload>{
        "struct ResumeRunPayload", ResumeRunPayload{"c1", U64_MAX, "p", "e1"}, 4});
    check_conformance(ConformanceCase<CancelAttemptPayload>{
        "struct CancelAttemptPayload", CancelAttemptPayload{"c1", U64_MAX}, 2});
    // The resolution is a signed 32-bit code, so its lower limit is the value used, unlike the
    // unsigned limits above.
    check_conformance(ConformanceCase<ResolveIndeterminatePayload>{
        "struct ResolveIndeterminatePayload", ResolveIndeterminatePayload{"c1", I32_MIN}, 2});
}

TEST(WorkflowCommandPayloads, WriteEveryField) {
    // Keys of up to 23 letters carry their length in the head byte, as 6c does for 12 letters; the
    // 25-letter 'workspace_manifest_digest' needs 78 19. A present default spec replaces the
    // single null byte with a ten-entry map of 133 bytes, so 76 - 1 + 133 = 208. Resolution -300
    // is stored as 299, hence 39 01 2b.
    check_written({
        {"the default shell payload", written(ExecShellPayload{}), 93, At::whole,
         "a7 6c 'relative_cwd' 60 67 'command' 60 64 'argv' 80 6a 'timeout_ms' 00 70 'allowed_env_keys' 80"
         " 6b 'secret_refs' 80 72 'output_limit_bytes' 00"},
        {"the longest timeout", written(with<ExecShellPayload>([](auto& r) { r.timeout_ms = U64_MAX; })), 0, At::holds,
         "6a 'timeout_ms' 1b ff ff ff ff ff ff ff ff"},
        {"the default ensure-session payload", written(EnsureSessionPayload{}), 76, At::whole,
         "a5 6c 'session_name' 60 6c 'relative_cwd' 60 6c 'harness_kind' 60 71 'resume_session_id' 60"
         " 6c 'harness_spec' f6"},
        {"a present default spec", written(EnsureSessionPayload{"", "", "", "", AgentWorkflowHarnessSpec{}}), 208,
         At::holds, "6c 'harness_spec' aa 67 'command' 60"},
        {"send-input", written(SendInputPayload{"s1", "ls\n", "7"}), 38, At::whole,
         "a3 6c 'session_name' 62 73 31 65 'input' 63 6c 73 0a 68 'input_id' 61 37"},
        {"the default send-input", written(SendInputPayload{}), 32, At::begins, "a3 6c 'session_name' 60"},
        {"stop-session", written(StopSessionPayload{"s1", 5000}), 29, At::whole,
         "a2 6c 'session_name' 62 73 31 68 'grace_ms' 19 13 88"},
        {"the default stop-session", written(StopSessionPayload{}), 25, At::ends, "68 'grace_ms' 00"},
        {"a grace past 32 bits", written(StopSessionPayload{"", std::uint64_t{1} << 32}), 0, At::ends,
         "68 'grace_ms' 1b 00 00 00 01 00 00 00 00"},
        {"the default checkpoint", written(CheckpointPayload{}), 80, At::ends, "78 19 'workspace_manifest_digest' 60"},
        {"a checkpoint", written(CHECKPOINT), 88, At::whole,
         "a4 6d 'checkpoint_id' 62 63 31 74 'workspace_generation' 19 01 2c 6c 'session_name' 62 73 31"
         " 78 19 'workspace_manifest_digest' 62 61 62"},
        {"the default resume-run", written(ResumeRunPayload{}), 69, At::begins, "a4 6d 'checkpoint_id' 60"},
        {"a resume-run", written(RESUME), 76, At::whole,
         "a4 6d 'checkpoint_id' 62 63 31 69 'new_epoch' 19 01 2c 74 'provider_session_ref' 61 70"
         " 72 'target_executor_id' 62 65 31"},
        {"cancel-attempt", written(CancelAttemptPayload{"c1", 5000}), 34, At::whole,
         "a2 71 'target_command_id' 62 63 31 68 'grace_ms' 19 13 88"},
        {"the default cancel-attempt", written(CancelAttemptPayload{}), 30, At::whole,
         "a2 71 'target_command_id' 60 68 'grace_ms' 00"},
        {"resolve-indeterminate", written(ResolveIndeterminatePayload{"c1", 2}), 34, At::whole,
         "a2 71 'target_command_id' 62 63 31 6a 'resolution' 02"},
        {"a negative resolution", written(ResolveIndeterminatePayload{"c1", -300}), 36, At::ends,
         "6a 'resolution' 39 01 2b"},
        {"the default resolve-indeterminate", written(ResolveIndeterminatePayload{}), 32, At::whole,
         "a2 71 'target_command_id' 60 6a 'resolution' 00"},
    });
}

TEST(WorkflowCommandPayloads, ReadOptionalSpecAndEachOthersMaps) {
    // Key 03 is timeout_ms, and 20 encodes -1, which is refused rather than wrapped to a huge
    // timeout.
    check_wire_reads<ExecShellPayload>({
        {"a1 03 20", std::nullopt, "invalid value: integer `-1`, expected u64"},
    });
    // A null spec still counts as seen, so the same field given again by position 04 is a
    // duplicate. Only f6 means absent: f7, CBOR's undefined, is an error even though the message
    // calls it null. An empty map yields a present spec with default fields, and a four-element
    // array leaves the fifth field, the spec, absent.
    check_wire_reads<EnsureSessionPayload>({
        {"a2 6c 'harness_spec' f6 04 a0", std::nullopt, "duplicate field `harness_spec`"},
        {"a1 04 f7", std::nullopt, "invalid type: null, expected struct AgentWorkflowHarnessSpec"},
        {"a1 04 a0", with<EnsureSessionPayload>([](auto& r) { r.harness_spec = AgentWorkflowHarnessSpec{}; })},
        {"84 60 60 60 60", EnsureSessionPayload{}},
        {"a1 03 f6", std::nullopt, "invalid type: null, expected a string"},
    });
    // Byte strings are accepted for text only when they hold valid UTF-8, so 6c 73 becomes "ls"
    // while ff fails. The key 'input_i' lies between 'input' and 'input_id' and must match
    // neither; a prefix comparison would store "x" in one of them.
    check_wire_reads<SendInputPayload>({
        {"a1 65 'input' 42 6c 73", with<SendInputPayload>([](auto& r) { r.input = "ls"; })},
        {"a1 65 'input' 41 ff", std::nullopt, "invalid value: byte array, expected a string"},
        {"a1 47 'input_i' 61 78", SendInputPayload{}},
    });
    // 18 fa is 250 in the one-byte form. f9 3c 00 is the half-precision float 1.0, refused
    // although its value is whole.
    check_wire_reads<StopSessionPayload>({
        {"a1 68 'grace_ms' 18 fa", with<StopSessionPayload>([](auto& r) { r.grace_ms = 250; })},
        {"a1 01 f9 3c 00", std::nullopt, "invalid type: floating point `1.0`, expected u64"},
    });
    // The first row gives the positions in reverse order, 03 down to 00, and still rebuilds the
    // same record. In the second, the resume-run map has text keys, so only the shared
    // 'checkpoint_id' is kept and the other three entries are skipped.
    check_wire_reads<CheckpointPayload>({
        {"a4 03 62 61 62 02 62 73 31 01 19 01 2c 00 62 63 31", CHECKPOINT},
        {written(RESUME), with<CheckpointPayload>([](auto& r) { r.checkpoint_id = "c1"; })},
    });
    // The same exchange the other way round: the generation of 300 must not end up in new_epoch.
    check_wire_reads<ResumeRunPayload>({
        {written(CHECKPOINT), with<ResumeRunPayload>([](auto& r) { r.checkpoint_id = "c1"; })},
    });
    // An eight-byte head for 5000 is longer than needed but still accepted; only the writer
    // insists on the shortest form.
    check_wire_reads<CancelAttemptPayload>({
        {"a1 01 1b 00 00 00 00 00 00 13 88", with<CancelAttemptPayload>([](auto& r) { r.grace_ms = 5000; })},
    });
    // These are the first values outside each end of int32: 2^31, and 3a 80 00 00 00, which is
    // -1-2^31. Digits in a text string are not parsed as a number.
    check_wire_reads<ResolveIndeterminatePayload>({
        {"a1 01 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 01 3a 80 00 00 00", std::nullopt, "invalid value: integer `-2147483649`, expected i32"},
        {"a1 01 61 32", std::nullopt, "invalid type: string \"2\", expected i32"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
