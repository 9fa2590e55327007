// Workflow run requests, harness descriptions and run states: every field written
// (absent optionals as null), the input as the one byte string, and the optional texts and
// harness description telling absent from present-and-empty.

#include <gtest/gtest.h>

#include <cstdint>

#include "schema_agent/support/wire.hpp"
#include "schema_agent/workflow_run.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::check_conformance;
using schema_base::testing::ConformanceCase;
using schema_base::testing::ReadCase;
using namespace testing;
using Request = AgentWorkflowRunRequest;

// The second environment entry has an empty value, which is still an entry with its own name. This
// constant must stay above REQUEST, which copies it during initialisation.
const AgentWorkflowHarnessSpec SPEC{
    "run", {"-v", "--x"}, {{"HOME", "/h"}, {"A", ""}}, {"vault:k"}, "src", "cli", "image", "ref", "fast", true};

// All 38 values go by position, and the read cases rely on the same positions: the input bytes are
// 18 (hex 12), the harness description 35 (hex 23) and the project 36 (hex 24). The project is
// present but empty.
const AgentWorkflowRunRequest REQUEST{"o", "w", "r", "m", "psn", "psh", "rv", "rad", "c", "wss", U64_MAX, "wmd",
    "claude", "1.0", "ep", "e", U64_MAX, "type.url", {0x00, 0xff}, "id", I64_MIN, "pr", "rc", true, I64_MAX,
    I64_MIN, "forge/repo", -1, I64_MAX, "hb", "hs", "bs", "iu", "pu", "su", SPEC, "", "ws"};

// The status is the sixth value, key 05 in the read cases, and takes the lowest i32 here. The
// fields around it reach the limits of u32, u64 and i64.
const AgentWorkflowRunState STATE{"o", "w", "r", "ce", "ca", I32_MIN, U64_MAX, U32_MAX, U32_MAX, 7, U32_MAX, "cs",
    "cc", "e", "psh", "rv", "sd", true, true, "detail", I64_MIN, "rie"};

// Shared by two cases, once as the whole 133-byte record and once nested in a request, so a new or
// renamed field is updated in one place. The head aa announces ten fields.
const char* const DEFAULT_SPEC =
    "aa 67 'command' 60 64 'args' 80 63 'env' 80 6b 'secret_refs' 80 6c 'relative_cwd' 60 6c 'adapter_kind' 60"
    " 72 'binary_source_kind' 60 71 'binary_source_ref' 60 67 'profile' 60 75 'verified_prompt_input' f4";

// The counts 38, 10, 2 and 22 must change along with the fields of these types; the first three
// also show in the heads b8 26, aa and a2 expected below.
TEST(WorkflowRunRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<AgentWorkflowRunRequest>{"struct AgentWorkflowRunRequest", REQUEST, 38});
    check_conformance(ConformanceCase<AgentWorkflowHarnessSpec>{"struct AgentWorkflowHarnessSpec", SPEC, 10});
    check_conformance(ConformanceCase<AgentWorkflowHarnessEnv>{"struct AgentWorkflowHarnessEnv", {"A", "b"}, 2});
    check_conformance(ConformanceCase<AgentWorkflowRunState>{"struct AgentWorkflowRunState", STATE, 22});
}

TEST(WorkflowRunRecords, WriteEveryFieldWithAbsentOptionalsAsNull) {
    // The first piece is made a std::string because a literal and a char pointer cannot be added.
    // The null project after the spec shows that the next field follows directly.
    const std::string spec_in_request = std::string("6c 'harness_spec' ") + DEFAULT_SPEC + " 6a 'project_id' f6";
    // A map of more than 23 entries needs a second head byte, so 38 fields start with b8 26.
    // Putting the 133-byte default spec in place of the one-byte null takes the request from 624
    // to 756 bytes.
    check_written({
        {"the default request", written(AgentWorkflowRunRequest{}), 624, At::begins,
         "b8 26 68 'owner_id' 60 6b 'workflow_id' 60"},
        {"a 25-letter key takes a two-byte head", written(AgentWorkflowRunRequest{}), 0, At::holds,
         "78 19 'workspace_manifest_digest' 60"},
        {"the default request ends with three nulls", written(AgentWorkflowRunRequest{}), 0, At::ends,
         "6c 'harness_spec' f6 6a 'project_id' f6 6c 'workspace_id' f6"},
        {"the input as a byte string", written(with<Request>([](auto& r) { r.input_bytes = {1, 2}; })), 0, At::holds,
         "6b 'input_bytes' 42 01 02"},
        {"an empty input", written(AgentWorkflowRunRequest{}), 0, At::holds, "6b 'input_bytes' 40"},
        {"a present default spec in place of null",
         written(with<Request>([](auto& r) { r.harness_spec = AgentWorkflowHarnessSpec{}; })), 756, At::holds,
         spec_in_request},
        {"a present empty project", written(with<Request>([](auto& r) { r.project_id = ""; })), 0, At::holds,
         "6a 'project_id' 60 6c 'workspace_id' f6"},
        {"the default spec", written(AgentWorkflowHarnessSpec{}), 133, At::whole, DEFAULT_SPEC},
        {"an environment entry", written(AgentWorkflowHarnessEnv{"A", "b"}), 16, At::whole,
         "a2 64 'name' 61 41 65 'value' 61 62"},
        {"the default run state", written(AgentWorkflowRunState{}), 332, At::holds,
         "78 1f 'resolved_indeterminate_event_id' 60"},
        {"the largest epoch", written(with<AgentWorkflowRunState>([](auto& r) { r.execution_epoch = U64_MAX; })), 0,
         At::holds, "6f 'execution_epoch' 1b ff ff ff ff ff ff ff ff"},
    });
}

// Keys above 23 need the prefix 18, so position 36 is written 18 24 here.
TEST(WorkflowRunRecords, ReadInputBytesOptionalsAndIntegerRanges) {
    // Input in chunks, 5f to ff, is joined into one value. A u64 such as 2^63 is an invalid value
    // for an i64 field, whereas -2^63 - 1 fits no 64-bit type and is reported as an i128. Keys 38
    // and 1000 lie past the last field and are skipped with their values.
    check_wire_reads<AgentWorkflowRunRequest>({
        {"a1 12 63 61 62 63", with<Request>([](auto& r) { r.input_bytes = {0x61, 0x62, 0x63}; })},
        {"a1 12 83 01 02 03", with<Request>([](auto& r) { r.input_bytes = {1, 2, 3}; })},
        {"a1 12 5f 41 01 41 02 ff", with<Request>([](auto& r) { r.input_bytes = {1, 2}; })},
        {"a1 12 81 19 01 00", std::nullopt, "invalid value: integer `256`, expected u8"},
        {"a1 12 f6", std::nullopt, "invalid type: null, expected byte array"},
        {"a1 0a 20", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {"a1 14 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a1 14 3b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid type: integer `-9223372036854775809` as i128, expected i64"},
        {"a1 17 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 18 24 60", with<Request>([](auto& r) { r.project_id = ""; })},
        {"a1 18 24 f6", AgentWorkflowRunRequest{}},
        {"a1 18 24 f7", std::nullopt, "invalid type: null, expected a string"},
        {"a1 18 23 a0", with<Request>([](auto& r) { r.harness_spec = AgentWorkflowHarnessSpec{}; })},
        {"a1 18 23 f7", std::nullopt, "invalid type: null, expected struct AgentWorkflowHarnessSpec"},
        {"a1 18 23 c0 f6", std::nullopt, "invalid type: null, expected struct AgentWorkflowHarnessSpec"},
        {"a1 18 23 05", std::nullopt, "invalid type: integer `5`, expected struct AgentWorkflowHarnessSpec"},
        {"a2 18 26 00 19 03 e8 a0", AgentWorkflowRunRequest{}},
    });
    // The array form nests: three items fill command, args and env, and the environment entry is
    // itself a two-item array of name and value.
    check_wire_reads<AgentWorkflowHarnessSpec>({
        {"83 63 'run' 81 62 '-v' 81 82 64 'HOME' 62 '/h'",
         with<AgentWorkflowHarnessSpec>([](auto& r) { r.command = "run"; r.args = {"-v"}; r.env = {{"HOME", "/h"}}; })},
        {"a1 63 'env' f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1 63 'env' 81 f6", std::nullopt, "invalid type: null, expected struct AgentWorkflowHarnessEnv"},
    });
    // A short array leaves the value empty, but a third item is refused, unlike an unknown map
    // key. Offset 3 is the point after the array head and two empty texts.
    check_wire_reads<AgentWorkflowHarnessEnv>({
        {"81 61 78", AgentWorkflowHarnessEnv{"x", ""}},
        {"83 60 60 60", std::nullopt, "trailing data at offset 3"},
    });
    // The byte 36 is -23: its low bits hold 22, and -1 - 22 gives the status. The refused numbers
    // are each one past the range of their field.
    check_wire_reads<AgentWorkflowRunState>({
        {"a1 05 36", with<AgentWorkflowRunState>([](auto& r) { r.status = -23; })},
        {"a1 05 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 08 1b 00 00 00 01 00 00 00 00", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
