// Workflow manifests: the CI manifest's ordered steps, same-named fields of other kinds
// (`ticket_id` is a number in one manifest and text in the other), and plain flags.

#include <gtest/gtest.h>

#include <cstdint>

#include "schema_agent/support/wire.hpp"
#include "schema_agent/workflow_manifests.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::check_conformance;
using schema_base::testing::ConformanceCase;
using namespace testing;

// Tests the CBOR form of the CI manifest with its steps, the executor manifest and the standing
// outcome. Two sample steps supply the nested list for both the conformance and the write tests;
// the read tests instead build small expected records by setting one field on a default. Steps are
// encoded as maps inside the manifest's list, so a fault in a step's field makes reading the whole
// manifest fail. The samples are filled by position and must follow the field order of the step
// type.
const AgentCiWorkflowStep BUILD{"build", U32_MAX, "Build", I32_MIN, {"fetch"}, true, "src", {"make", "-j3"}, U64_MAX,
    I32_MAX, {"PATH"}, {"vault:k"}, U64_MAX, "unit", "pub", "ci/build", "d"};
// Complements BUILD with a false flag, empty lists, empty strings and zeros, so that defaults are
// also tested inside a nested step, next to one that has them filled.
const AgentCiWorkflowStep TEST_STEP{"test", 2, "Test", -1, {"build"}, false, "", {"make", "check"}, 60000, 0, {}, {},
    0, "", "", "ci/test", ""};

TEST(WorkflowManifests, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<AgentCiWorkflowStep>{"struct AgentCiWorkflowStep", BUILD, 17});
    // The signed fields take limits from both ends plus -1, and the two steps are passed in order,
    // because the list must come back in the same sequence.
    check_conformance(ConformanceCase<AgentCiWorkflowManifest>{"struct AgentCiWorkflowManifest",
        AgentCiWorkflowManifest{U32_MAX, I32_MIN, "org/repo", I64_MIN, I64_MAX, -1, I64_MAX, "iu", "pu", "c", "main",
            "bs", "feature", "hs", "plan", {"a.cpp", "b.hpp"}, {BUILD, TEST_STEP}, true, "[skip]", I64_MIN},
        20});
    check_conformance(ConformanceCase<AgentExecutorWorkflowManifest>{"struct AgentExecutorWorkflowManifest",
        AgentExecutorWorkflowManifest{I32_MIN, "fix it", I64_MIN, "T-1", {"T-2", "T-3"}, I64_MAX, "b", "cp", "st",
            "sa", "tc", true, true, "org/repo", "ds", I64_MIN, "hs", true},
        18});
    // Version is unsigned and route signed, so one takes U32_MAX and the other I32_MIN.
    check_conformance(ConformanceCase<AgentExecutorStandingOutcome>{"struct AgentExecutorStandingOutcome",
        AgentExecutorStandingOutcome{U32_MAX, I32_MIN, "t", "b", "s", I64_MIN, "sa", "org/repo", "br", "hs"}, 10});
}

TEST(WorkflowManifests, WriteEveryFieldInOrder) {
    // One manifest serves four rows below, which is possible because each row looks only for its
    // own part of the output.
    AgentCiWorkflowManifest ci;
    ci.ticket_id = -1;
    // 2^32 is the smallest value that no longer fits a four-byte integer, so it forces the
    // eight-byte head 1b.
    ci.created_at_ms = std::int64_t{1} << 32;
    ci.steps = {BUILD, TEST_STEP};
    // In the 'two steps' row, 82 is the list count and b1 the 17-entry map of the first step.
    // Since 'build' must follow the count directly, finding 'test' as well fixes the order. Flags
    // are single bytes, f4 for false.
    check_written({
        {"the default step", written(AgentCiWorkflowStep{}), 192, At::begins, "b1 67 'step_id' 60"},
        {"the default CI manifest", written(AgentCiWorkflowManifest{}), 278, At::begins, "b4 67 'version' 00"},
        {"two steps", written(ci), 0, At::holds, "65 'steps' 82 b1 67 'step_id' 65 'build'"},
        {"the second step", written(ci), 0, At::holds, "b1 67 'step_id' 64 'test'"},
        {"a negative ticket", written(ci), 0, At::holds, "69 'ticket_id' 20"},
        {"a creation time past 32 bits", written(ci), 0, At::ends, "6d 'created_at_ms' 1b 00 00 00 01 00 00 00 00"},
        {"the default executor manifest", written(AgentExecutorWorkflowManifest{}), 242, At::begins,
         "b2 64 'kind' 00 66 'prompt' 60"},
        {"the default executor manifest ends with a flag", written(AgentExecutorWorkflowManifest{}), 0, At::ends,
         "6f 'manual_dispatch' f4"},
        {"the default standing outcome", written(AgentExecutorStandingOutcome{}), 122, At::begins,
         "aa 67 'version' 00 65 'route' 00"},
        {"standing outcome extremes",
         written(AgentExecutorStandingOutcome{U32_MAX, I32_MIN, "", "", "", I64_MIN, "", "", "", ""}), 0, At::holds,
         "67 'version' 1a ff ff ff ff 65 'route' 3a 7f ff ff ff"},
        {"the smallest claim", written(AgentExecutorStandingOutcome{0, 0, "", "", "", I64_MIN, "", "", "", ""}), 0,
         At::holds, "6d 'exec_claim_id' 3b 7f ff ff ff ff ff ff ff"},
    });
}

TEST(WorkflowManifests, ReadStepsFlagsAndKeys) {
    AgentCiWorkflowStep kind_minus_one;
    kind_minus_one.kind = -1;
    // 2^32 is one more than the unsigned 32-bit field holds. The byte-string key 44 'kind' names
    // the field just as text would.
    check_wire_reads<AgentCiWorkflowStep>({
        {"a1 01 1b 00 00 00 01 00 00 00 00", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {"a1 04 61 78", std::nullopt, "invalid type: string \"x\", expected a sequence"},
        {"a1 44 'kind' 20", kind_minus_one},
    });
    AgentCiWorkflowManifest one_step;
    // A list with one default step is not the same as the empty default list, so the rows below
    // prove that a0 really adds an element.
    one_step.steps = {AgentCiWorkflowStep{}};
    // Key 10 hex is 16, the step list. The c1 tag in front of the list is passed over and its
    // content read. In 81 a1 01 20 the -1 sits in field 1 of the nested step, and its error
    // surfaces unchanged from the outer read. The integer 1 is not accepted as true.
    check_wire_reads<AgentCiWorkflowManifest>({
        {"a1 10 81 a0", one_step},
        {"a1 10 c1 9f a0 ff", one_step},
        {"a2 65 'steps' 80 10 80", std::nullopt, "duplicate field `steps`"},
        {"a1 10 f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1 10 81 a1 01 20", std::nullopt, "invalid value: integer `-1`, expected u32"},
        {"a1 11 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
    });
    AgentExecutorWorkflowManifest des_ci;
    des_ci.des_ci = true;
    AgentExecutorWorkflowManifest large_claim;
    // 2^31, one above the int32 maximum, which shows that this field is wider than kind.
    large_claim.exec_claim_id = 2147483648;
    // The same bytes, 1a 80 00 00 00, fail under key 00 and succeed under key 02, because each
    // field applies its own range. Key 12 hex is 18, one past the last field, and the next key is
    // 2^32; both are skipped with their values. d9 d9 f7 is the self-described CBOR tag, which may
    // precede the record.
    check_wire_reads<AgentExecutorWorkflowManifest>({
        {"a1 00 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 02 1a 80 00 00 00", large_claim},
        {"a1 0c f5", des_ci},
        {"a1 46 'des_ci' f5", des_ci},
        {"a2 12 00 1b 00 00 00 01 00 00 00 00 00", AgentExecutorWorkflowManifest{}},
        {"d9 d9 f7 a0", AgentExecutorWorkflowManifest{}},
    });
    // The default outcome takes 122 bytes, so the added 00 sits at offset 122 and is reported as
    // 123, after it was read. A text key is checked for UTF-8 even if it would match no field: ff
    // at offset 2 fails the read.
    check_wire_reads<AgentExecutorStandingOutcome>({
        {written(AgentExecutorStandingOutcome{}) + " 00", std::nullopt, "trailing data at offset 123"},
        {"a1 00 20", std::nullopt, "invalid value: integer `-1`, expected u32"},
        {"a1 61 ff 00", std::nullopt, "invalid UTF-8 at offset 2"},
        // A byte-string key is compared as it is, without a UTF-8 check, and names no field.
        {"a1 41 ff 00", AgentExecutorStandingOutcome{}},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
