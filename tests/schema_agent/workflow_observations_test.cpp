// Observation payloads: shell output as byte strings, artifact lists and optional nested
// records written as null when absent, and lists that refuse null.

#include <gtest/gtest.h>

#include <cstdint>

#include "schema_agent/support/wire.hpp"
#include "schema_agent/workflow_observations.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::check_conformance;
using schema_base::testing::ConformanceCase;
using namespace testing;

// This size and the one in DIFF are the two ends of the signed 64-bit range. Both records are
// copied into lists and optional fields below.
const AgentWorkflowArtifactReference LOG{"a1", "s3://b/log", "sha256:01", "text/plain", I64_MAX, "short"};
// The size is written as 3b 7f ff ff ff ff ff ff ff, because CBOR stores a negative number as -1 -
// n and here n is 2^63 - 1.
const AgentWorkflowArtifactReference DIFF{"a2", "s3://b/diff", "sha256:02", "text/x-diff", I64_MIN, "long"};
// A time of 1000 needs a two-byte integer, 19 03 e8, which the write test expects at the end of
// this record.
const ProviderCacheReuseObservation REUSE{"p", true, "s", 1000};

// The samples use the ends of the integer ranges and fill the optional records, so that the nested
// forms are covered along with the plain fields.
TEST(WorkflowObservationPayloads, ConformToTheSharedRules) {
    // The output bytes 0xff and 0x00 show that shell output is raw data: 0xff can never occur in
    // UTF-8, so this output could not be carried as text.
    check_conformance(ConformanceCase<ShellOutcomePayload>{"struct ShellOutcomePayload",
        ShellOutcomePayload{I32_MIN, I32_MAX, U64_MAX, true, {'o', 0xff}, {0x00}, {LOG, DIFF}}, 7});
    // The JSON in the eighth field is held as ordinary text and is not a nested record on the
    // wire.
    check_conformance(ConformanceCase<HarnessObservationPayload>{"struct HarnessObservationPayload",
        HarnessObservationPayload{"PostToolUse", "s", "t", "src", "Bash", "ok", U64_MAX, "{\"a\":1}", "done"}, 9});
    check_conformance(ConformanceCase<HarnessProcessLostPayload>{"struct HarnessProcessLostPayload",
        HarnessProcessLostPayload{U32_MAX, U64_MAX, "tmux-1", "c1", "e1", "e0"}, 6});
    // Differs from REUSE in its time alone, which takes the lowest signed 64-bit value.
    check_conformance(ConformanceCase<ProviderCacheReuseObservation>{
        "struct ProviderCacheReuseObservation", ProviderCacheReuseObservation{"p", true, "s", I64_MIN}, 4});
    check_conformance(ConformanceCase<SessionObservationPayload>{
        "struct SessionObservationPayload", SessionObservationPayload{"s1", "p", true, REUSE}, 4});
    // DIFF appears twice, as the second item of the list and as the separate checkpoint artifact,
    // so both places carry a full record.
    check_conformance(ConformanceCase<CheckpointObservationPayload>{"struct CheckpointObservationPayload",
        CheckpointObservationPayload{"c1", "wmd", U64_MAX, "p", {LOG, DIFF}, "cd", DIFF}, 7});
    check_conformance(ConformanceCase<ProviderCacheObservationPayload>{"struct ProviderCacheObservationPayload",
        ProviderCacheObservationPayload{"c1", "p", U64_MAX, true, true, true, "s", I64_MIN}, 8});
}

// Empty values keep their kind on the wire: 60 for text, 40 for bytes, 80 for a list and f6 for an
// absent record.
TEST(WorkflowObservationPayloads, WriteEveryFieldWithAbsentRecordsAsNull) {
    // Written once and searched by two cases, one for the list head with its first record and one
    // for the second record's size. Both depend on LOG coming before DIFF.
    const std::string two_refs = written(CheckpointObservationPayload{"", "", 0, "", {LOG, DIFF}, "", std::nullopt});
    // Some lengths can be worked out from others. A present default artifact replaces the one-byte
    // null of the 143-byte checkpoint with 75 bytes, giving 217. The filled provider-cache
    // observation grows from 170 to 175: three one-letter texts add 3 and the generation 1000 adds
    // 2, while -1 takes one byte just as 0 does.
    check_written({
        {"the default shell outcome", written(ShellOutcomePayload{}), 96, At::whole,
         "a7 69 'exit_code' 00 66 'signal' 00 6b 'duration_ms' 00 70 'output_truncated' f4 6d 'stdout_inline' 40"
         " 6d 'stderr_inline' 40 6d 'artifact_refs' 80"},
        {"a negative exit code", written(ShellOutcomePayload{-1, I32_MIN, 0, false, {}, {}, {}}), 0, At::begins,
         "a7 69 'exit_code' 20 66 'signal' 3a 7f ff ff ff"},
        {"24 bytes of output take a one-byte length",
         written(ShellOutcomePayload{0, 0, 0, false, std::vector<std::uint8_t>(24, 'x'), {}, {}}), 0, At::holds,
         "6d 'stdout_inline' 58 18 'xxxxxxxxxxxxxxxxxxxxxxxx'"},
        {"the default harness observation", written(HarnessObservationPayload{}), 124, At::begins,
         "a9 6a 'hook_event' 60"},
        {"the default process-lost payload", written(HarnessProcessLostPayload{}), 129, At::holds,
         "78 1c 'send_input_terminal_event_id' 60"},
        {"the default session observation", written(SessionObservationPayload{}), 81, At::ends,
         "78 20 'provider_cache_reuse_observation' f6"},
        {"a reuse observation", written(REUSE), 77, At::whole,
         "a4 74 'provider_session_ref' 61 70 6c 'cache_reused' f5 72 'observation_source' 61 73"
         " 6e 'observed_at_ms' 19 03 e8"},
        {"the default checkpoint observation", written(CheckpointObservationPayload{}), 143, At::whole,
         "a7 6d 'checkpoint_id' 60 78 19 'workspace_manifest_digest' 60 74 'workspace_generation' 00"
         " 74 'provider_session_ref' 60 6d 'artifact_refs' 80 71 'checkpoint_digest' 60 73 'checkpoint_artifact' f6"},
        {"two references in order", two_refs, 0, At::holds, "6d 'artifact_refs' 82 a6 6b 'artifact_id' 62 'a1'"},
        {"the second reference", two_refs, 0, At::holds, "6a 'size_bytes' 3b 7f ff ff ff ff ff ff ff"},
        {"a present default artifact",
         written(CheckpointObservationPayload{"", "", 0, "", {}, "", AgentWorkflowArtifactReference{}}), 217,
         At::holds, "73 'checkpoint_artifact' a6 6b 'artifact_id' 60"},
        {"the default provider-cache observation", written(ProviderCacheObservationPayload{}), 170, At::holds,
         "78 1b 'reuse_observation_available' f4 78 18 'reuse_observation_source' 60"},
        {"a provider-cache observation",
         written(ProviderCacheObservationPayload{"c", "p", 1000, true, false, true, "s", -1}), 175, At::ends,
         "78 18 'reuse_observation_source' 61 73 74 'reuse_observed_at_ms' 20"},
    });
}

TEST(WorkflowObservationPayloads, ReadBytesListsAndOptionalRecords) {
    // The one result expected from three spellings of the output: text, a byte string and an array
    // of integers.
    const ShellOutcomePayload hi{0, 0, 0, false, {'h', 'i'}, {}, {}};
    // In the array form each item must fit a byte, so 18 68 is 'h' but 256 is refused. Null is
    // refused for the exit signal because a plain integer has no absent state.
    check_wire_reads<ShellOutcomePayload>({
        {"a1 00 03", ShellOutcomePayload{3, 0, 0, false, {}, {}, {}}},
        {"a1 04 62 68 69", hi},
        {"a1 04 42 68 69", hi},
        {"a1 04 82 18 68 18 69", hi},
        {"a1 04 81 19 01 00", std::nullopt, "invalid value: integer `256`, expected u8"},
        {"a1 05 f5", std::nullopt, "invalid type: boolean `true`, expected byte array"},
        {"a1 00 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 03 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 01 f6", std::nullopt, "invalid type: null, expected i32"},
    });
    // A one-item array fills the first field and leaves the other eight at their defaults. The
    // value -1 fails as a key for its type, but as a number for a u64 field it fails for its
    // value, so the two messages differ.
    check_wire_reads<HarnessObservationPayload>({
        {"a1 06 19 03 e8", HarnessObservationPayload{"", "", "", "", "", "", 1000, "", ""}},
        {"81 61 78", HarnessObservationPayload{"x", "", "", "", "", "", 0, "", ""}},
        {"a1 49 'tool_name' 61 78", HarnessObservationPayload{"", "", "", "", "x", "", 0, "", ""}},
        {"a1 20 00", std::nullopt, "invalid type: integer `-1`, expected field identifier"},
        {"a1 06 20", std::nullopt, "invalid value: integer `-1`, expected u64"},
    });
    // The same number, 4294967296, is one too large for the first field and fits the second. The
    // expected value is shifted as a 64-bit integer, since shifting a 32-bit one by 32 is
    // undefined. Bytes are taken as text when they are valid UTF-8, which 41 ff is not.
    check_wire_reads<HarnessProcessLostPayload>({
        {"a1 00 1b 00 00 00 01 00 00 00 00", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {"a1 01 1b 00 00 00 01 00 00 00 00", HarnessProcessLostPayload{0, std::uint64_t{1} << 32, "", "", "", ""}},
        {"a1 02 42 6f 6b", HarnessProcessLostPayload{0, 0, "ok", "", "", ""}},
        {"a1 02 41 ff", std::nullopt, "invalid value: byte array, expected a string"},
    });
    // A null inside a tag, c0 f6, does not count as an absent record and is refused by the nested
    // reader. In the last case the outer 03 selects the reuse observation and the inner 03 its
    // time, which is one past the largest i64.
    check_wire_reads<SessionObservationPayload>({
        {"83 61 61 61 62 f5", SessionObservationPayload{"a", "b", true, std::nullopt}},
        {"a1 03 a0", SessionObservationPayload{"", "", false, ProviderCacheReuseObservation{}}},
        {"a1 03 f7", std::nullopt, "invalid type: null, expected struct ProviderCacheReuseObservation"},
        {"a1 03 c0 f6", std::nullopt, "invalid type: null, expected struct ProviderCacheReuseObservation"},
        {"a1 02 f6", std::nullopt, "invalid type: null, expected a boolean"},
        {"a1 03 a1 03 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
    });
    // Despite its name this is a present record with default fields; absence is written as
    // std::nullopt in these tests.
    const AgentWorkflowArtifactReference none{};
    // Builds a checkpoint that differs from the default in its artifact list alone, so refs({})
    // equals the default one.
    const auto refs = [](std::vector<AgentWorkflowArtifactReference> list) {
        return CheckpointObservationPayload{"", "", 0, "", std::move(list), "", std::nullopt};
    };
    // Assigning a record to the optional makes it present, so this value differs from a default
    // checkpoint even though the record itself is empty.
    const CheckpointObservationPayload present{"", "", 0, "", {}, "", none};
    // List items may be maps or arrays, so a0 and 80 both read as a default reference, and the
    // list may end with ff in place of a count. Null is refused for the list and for its items,
    // but accepted for the optional artifact. Two nulls for that artifact are still a duplicate.
    check_wire_reads<CheckpointObservationPayload>({
        {"a1 04 80", refs({})},
        {"a1 04 81 a0", refs({none})},
        {"a1 04 9f a0 80 ff", refs({none, none})},
        {"a1 04 f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1 04 a0", std::nullopt, "invalid type: map, expected a sequence"},
        {"a1 04 81 f6", std::nullopt, "invalid type: null, expected struct AgentWorkflowArtifactReference"},
        // A huge declared count reserves no room ahead and runs out of input.
        {"a1 04 9a ff ff ff ff", std::nullopt, "EOF while parsing a value at offset 7"},
        {"a1 06 f6", CheckpointObservationPayload{}},
        {"a1 06 a0", present},
        {"a1 06 f7", std::nullopt, "invalid type: null, expected struct AgentWorkflowArtifactReference"},
        {"a1 06 c0 f6", std::nullopt, "invalid type: null, expected struct AgentWorkflowArtifactReference"},
        {"a2 06 f6 06 f6", std::nullopt, "duplicate field `checkpoint_artifact`"},
        {"a1 02 20", std::nullopt, "invalid value: integer `-1`, expected u64"},
    });
    // Three array items fill the checkpoint, session and generation in order. A flag takes f4 or
    // f5 but not the integer 1.
    check_wire_reads<ProviderCacheObservationPayload>({
        {"a1 04 f5", ProviderCacheObservationPayload{"", "", 0, false, true, false, "", 0}},
        {"83 61 63 61 70 05", ProviderCacheObservationPayload{"c", "p", 5, false, false, false, "", 0}},
        {"a1 04 f6", std::nullopt, "invalid type: null, expected a boolean"},
        {"a1 04 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 07 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
