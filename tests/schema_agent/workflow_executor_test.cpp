// Leases and executor presence: 64-bit versions, epochs and durations, signed times, and
// the supported command codes as a list of signed integers in the order given.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "schema_agent/support/wire.hpp"
#include "schema_agent/workflow_executor.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::check_conformance;
using schema_base::testing::ConformanceCase;
using namespace testing;

// Checks the CBOR encoding of leases and executor presence records, chiefly their integers.
// Conformance cases fill the fields with limit values, the write table looks for particular heads
// inside the output, and the read tables accept or refuse raw bytes by field width and sign. This
// helper builds a presence record that differs from the default only in its command codes, and
// serves both as input for writing and as the expected result of reading.
AgentWorkflowExecutorPresence commands(std::vector<std::int32_t> codes) {
    return with<AgentWorkflowExecutorPresence>([&](auto& r) { r.supported_commands = std::move(codes); });
}

TEST(WorkflowExecutorRecords, ConformToTheSharedRules) {
    // Both limits of the signed times and the top of the unsigned range appear here, so a field
    // stored too narrowly or with the wrong sign would lose its value.
    check_conformance(ConformanceCase<AgentWorkflowLease>{"struct AgentWorkflowLease",
        AgentWorkflowLease{"o", "l", "w", "r", "e", U64_MAX, U64_MAX, 1, I64_MIN, I64_MAX, "h", U64_MAX, -1}, 13});
    check_conformance(ConformanceCase<AgentWorkflowExecutorPresence>{"struct AgentWorkflowExecutorPresence",
        AgentWorkflowExecutorPresence{"o", "e", "p", "podman", "10.0.0.1:9", U64_MAX, {I32_MIN, -1, 0, I32_MAX},
            "1.2", "sha256:ab", I64_MIN, U64_MAX, "rev"},
        12});
}

TEST(WorkflowExecutorRecords, WriteEveryFieldAtItsWidth) {
    // One lease carries three independent values, each searched for under its own key in the rows
    // below: 30000 is 75 30 in two bytes, the expiry needs eight, and -1 is the single byte 20.
    const auto lease = with<AgentWorkflowLease>([](auto& r) {
        r.expires_at_ms = 1700000000000;
        r.lease_duration_ms = 30000;
        r.renewed_at_ms = -1;
    });
    // Two rows read first and then write, showing that the input form is not preserved: a list
    // ended by ff comes back with a counted head, 82, and a 5 held in eight bytes shrinks to 05.
    check_written({
        {"the default lease", written(AgentWorkflowLease{}), 184, At::begins, "ad 68 'owner_id' 60 68 'lease_id' 60"},
        {"an expiry past 32 bits", written(lease), 0, At::holds, "6d 'expires_at_ms' 1b 00 00 01 8b cf e5 68 00"},
        {"a 16-bit duration", written(lease), 0, At::holds, "71 'lease_duration_ms' 19 75 30"},
        {"a renewal before the epoch", written(lease), 0, At::ends, "6d 'renewed_at_ms' 20"},
        {"the default presence", written(AgentWorkflowExecutorPresence{}), 195, At::begins,
         "ac 68 'owner_id' 60 6b 'executor_id' 60"},
        {"command codes in the order given", written(commands({1, -2, 300})), 0, At::holds,
         "72 'supported_commands' 83 01 21 19 01 2c"},
        {"an indefinite list read is written definite",
         written(read<AgentWorkflowExecutorPresence>("a1 06 9f 01 02 ff")), 0, At::holds,
         "72 'supported_commands' 82 01 02"},
        {"a wide head read is written shortest",
         written(read<AgentWorkflowExecutorPresence>("a1 06 81 1b 00 00 00 00 00 00 00 05")), 0, At::holds,
         "72 'supported_commands' 81 05"},
    });
}

TEST(WorkflowExecutorRecords, ReadIntegersOnlyInTheirRange) {
    // The all-ones row is U64_MAX, which fits an unsigned 64-bit integer but not the signed field
    // at position 8.
    check_wire_reads<AgentWorkflowLease>({
        {"a1 07 20", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {"a1 08 1b ff ff ff ff ff ff ff ff", std::nullopt,
         "invalid value: integer `18446744073709551615`, expected i64"},
        {"a1 01 41 ff", std::nullopt, "invalid value: byte array, expected a string"},
    });
    // Key 06 is the command list. A byte string is not taken as a list of integers, and 2^31 fails
    // as an element just as it would in a plain field. In the last row the second 'address' has a
    // value of the wrong type, yet the duplicate is what gets reported, so the key check comes
    // before the value is read.
    check_wire_reads<AgentWorkflowExecutorPresence>({
        {"a1 06 82 05 20", commands({5, -1})},
        {"a1 06 9f 01 02 ff", commands({1, 2})},
        {"a1 06 81 1b 00 00 00 00 00 00 00 05", commands({5})},
        {"a1 06 81 1a 80 00 00 00", std::nullopt, "invalid value: integer `2147483648`, expected i32"},
        {"a1 06 41 01", std::nullopt, "invalid type: byte array, expected a sequence"},
        {"a1 06 81 61 78", std::nullopt, "invalid type: string \"x\", expected i32"},
        {"a1 0a f9 3c 00", std::nullopt, "invalid type: floating point `1.0`, expected u64"},
        {"a2 67 'address' 60 67 'address' 05", std::nullopt, "duplicate field `address`"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
