// Workstream conversation messages: every optional written as null except the three
// trailing fields left out when absent (presence, not content, decides), receipts that
// always carry their request, none kept apart from an empty list and from false, and the
// nested runtime policy and forecast read by their own readers.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "schema_agent/support/wire.hpp"
#include "schema_agent/workstream_conversation.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::check_conformance;
using schema_base::testing::ConformanceCase;
using namespace testing;
using Texts = std::vector<std::string>;

// Covers the states a list can have: filled, present but empty, and with the node "n1" given
// twice, since a list keeps its duplicates. A function rather than a constant, it gives each
// caller its own value.
WorkstreamPermissions permissions() {
    return {-3, Texts{"deploy"}, Texts{"web"}, Texts{}, Texts{"n1", "n1"}, Texts{"disk"}, U32_MAX, 30,
        AgentRuntimePolicy{"none", "open", "gh", "ro", Texts{"d"}, Texts{}, Texts{"rm"}}};
}

// The last value is a recovery reason that is present but empty, so this request writes all five
// fields where a default one writes four.
const WorkstreamConversationTransitionRequest TRANSITION{"c1", "m1", I64_MIN, "T-1", ""};
// Holds a copy of TRANSITION as its sixth value, so that constant must be defined first in this
// file.
const WorkstreamConversationTransitionReceipt TRANSITION_RECEIPT{
    U32_MAX, "tr", "o", "w", "T-0", TRANSITION, "c1", -2, 1700, "wk", "m2"};
// Its eight values include a negative control number, -9, and go by position, so the neighbouring
// texts are easy to swap unnoticed by the compiler.
const WorkstreamInterruptionRequest INTERRUPTION{"c1", "m1", -9, "d1", "g2", "pod", "tmux", "stop"};
// The -1 is the retirement time and "late" the recovery reason. Both are optional, but they differ
// when absent: the first is written as null and the second is left out.
const WorkstreamInterruptionReceipt INTERRUPTION_RECEIPT{"op", "o", "w", "T-0", INTERRUPTION, -1, "late"};
const WorkstreamRepairRequest REPAIR{"op", "restart", "ns", "svc", "crash"};
// The empty text and the false are present values, not missing ones, and must be written as 60 and
// f4 rather than null.
const WorkstreamRepairReceipt REPAIR_RECEIPT{"op", "done", "", false, 500};
const WorkstreamAlarmRequest ALARM{"disk", "fp", I64_MIN, "full", false};

// Fills all 16 fields, including the final foreground read of false, which is present and
// therefore written. Moving a value would also break the read cases that use positions, such as 05
// for manual and 0f for the foreground read.
WorkstreamConversationRequest request() {
    return {"u", "T-0", "wake", "T-1", "wk", false, -1, TRANSITION, true, permissions(), I64_MAX, "why", REPAIR,
        ALARM, INTERRUPTION, false};
}

// Sets all 28 fields by name, so none is left as null. The reason "", the inactive flag false and
// the empty list of resumable tickets are there because a reader that took them for absent would
// fail the round trip at the end of the file.
WorkstreamConversationResponse response() {
    WorkstreamConversationResponse r;
    r.conversation_id = "c1";
    r.status = "running";
    r.accepted = true;
    r.wake_key = "wk";
    r.message_id = "m1";
    r.pod_name = "pod";
    r.tmux_session = "tmux";
    r.reason = "";
    r.reason_code = "rc";
    r.legacy_active = false;
    r.last_scheduled_at_ms = -1;
    r.last_activation_at_ms = 2;
    r.pending_activation_at_ms = I64_MAX;
    r.runtime_state = "idle";
    r.runtime_last_activity_at_ms = 4;
    r.runtime_reason_code = "rrc";
    r.ready_ticket_ids = Texts{"T-1"};
    r.resumable_ticket_ids = Texts{};
    r.control_generation = 5;
    r.transition = TRANSITION_RECEIPT;
    r.conversation_history = Texts{"h", ""};
    r.permissions = permissions();
    r.repair = REPAIR_RECEIPT;
    r.permissions_editable = true;
    // The forecast belongs to another namespace and gets three fields, the rest keeping their
    // defaults. The fraction 0.25 is exact in binary, so comparing it after a round trip involves
    // no rounding.
    r.forecast = with<schema_ops_billing::WorkstreamForecast>([](auto& f) {
        f.workstream_id = "w1";
        f.weekly_target_fraction = 0.25;
        f.ledger_scope = "owner";
    });
    r.interruption = INTERRUPTION_RECEIPT;
    r.delivery_attempt_id = "d1";
    r.runtime_generation = "g2";
    return r;
}

// The counts are of fields a type has, which can exceed the number a default value writes.
TEST(WorkstreamConversation, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<WorkstreamPermissions>{"struct WorkstreamPermissions", permissions(), 9});
    // Five fields, though the default request starts with a4: the recovery reason is missing from
    // it.
    check_conformance(ConformanceCase<WorkstreamConversationTransitionRequest>{
        "struct WorkstreamConversationTransitionRequest", TRANSITION, 5});
    check_conformance(ConformanceCase<WorkstreamConversationTransitionReceipt>{
        "struct WorkstreamConversationTransitionReceipt", TRANSITION_RECEIPT, 11});
    check_conformance(ConformanceCase<WorkstreamInterruptionRequest>{
        "struct WorkstreamInterruptionRequest", INTERRUPTION, 8});
    // Seven fields against a head of a6 for the default receipt, again because of the recovery
    // reason.
    check_conformance(ConformanceCase<WorkstreamInterruptionReceipt>{
        "struct WorkstreamInterruptionReceipt", INTERRUPTION_RECEIPT, 7});
    check_conformance(ConformanceCase<WorkstreamRepairRequest>{"struct WorkstreamRepairRequest", REPAIR, 5});
    check_conformance(ConformanceCase<WorkstreamRepairReceipt>{"struct WorkstreamRepairReceipt", REPAIR_RECEIPT, 5});
    check_conformance(ConformanceCase<WorkstreamAlarmRequest>{"struct WorkstreamAlarmRequest", ALARM, 5});
    // Sixteen fields against af, or 15 entries, for the default request, which leaves out the
    // foreground read.
    check_conformance(ConformanceCase<WorkstreamConversationRequest>{
        "struct WorkstreamConversationRequest", request(), 16});
    // Here the default writes all 28, head b8 1c, since this type has no field that is left out.
    check_conformance(ConformanceCase<WorkstreamConversationResponse>{
        "struct WorkstreamConversationResponse", response(), 28});
}

TEST(WorkstreamConversation, WriteAbsentOptionalsAsNullOrLeaveOutTheLast) {
    // Takes its argument by value, so the caller's record stays unchanged, and works for both
    // types that have a recovery reason.
    const auto reason = [](auto value) {
        value.recovery_reason = "";
        return written(value);
    };
    // Adding a left-out field costs 17 bytes in all three types: a head, 15 letters of key and a
    // one-byte value, as in 99 to 116, 268 to 285 and 194 to 211. The map head grows by one with
    // it, for example af to b0, so an entry added without counting it would corrupt the map. The
    // epoch -4294967297 is stored as 2^32 and needs the eight-byte form.
    check_written({
        {"permissions, every field none", written(WorkstreamPermissions{}), 116, At::begins,
         "a9 68 'revision' f6 6c 'capabilities' f6"},
        {"a negative revision", written(with<WorkstreamPermissions>([](auto& r) { r.revision = -1; })), 0, At::holds,
         "68 'revision' 20"},
        {"an empty list is not none", written(with<WorkstreamPermissions>([](auto& r) { r.capabilities = Texts{}; })),
         0, At::holds, "6c 'capabilities' 80"},
        {"the default transition request", written(WorkstreamConversationTransitionRequest{}), 99, At::begins,
         "a4 78 18"},
        {"a 27-letter key", written(WorkstreamConversationTransitionRequest{}), 0, At::holds,
         "78 1b 'expected_control_generation' 00"},
        {"no recovery reason is left out", written(WorkstreamConversationTransitionRequest{}), 0, At::ends,
         "69 'ticket_id' 60"},
        {"an empty recovery reason is written", reason(WorkstreamConversationTransitionRequest{}), 116, At::ends,
         "6f 'recovery_reason' 60"},
        {"the default transition receipt", written(WorkstreamConversationTransitionReceipt{}), 239, At::begins,
         "ab 67"},
        {"no first message is null", written(WorkstreamConversationTransitionReceipt{}), 0, At::ends,
         "70 'first_message_id' f6"},
        {"an epoch below -2^32",
         written(with<WorkstreamConversationTransitionReceipt>([](auto& r) { r.epoch = -4294967297; })), 0, At::holds,
         "65 'epoch' 3b 00 00 00 01 00 00 00 00"},
        {"an epoch of -1", written(with<WorkstreamConversationTransitionReceipt>([](auto& r) { r.epoch = -1; })), 0,
         At::holds, "65 'epoch' 20"},
        {"the largest version",
         written(with<WorkstreamConversationTransitionReceipt>([](auto& r) { r.version = U32_MAX; })), 0, At::begins,
         "ab 67 'version' 1a ff ff ff ff"},
        {"the default interruption request", written(WorkstreamInterruptionRequest{}), 190, At::begins, "a8 78 18"},
        {"the default interruption receipt", written(WorkstreamInterruptionReceipt{}), 268, At::begins, "a6 6c"},
        {"no retirement is null", written(WorkstreamInterruptionReceipt{}), 0, At::ends, "6d 'retired_at_ms' f6"},
        {"an empty interruption recovery reason", reason(WorkstreamInterruptionReceipt{}), 285, At::begins, "a7"},
        {"it is written last", reason(WorkstreamInterruptionReceipt{}), 0, At::ends, "6f 'recovery_reason' 60"},
        {"a repair request, every field none", written(WorkstreamRepairRequest{}), 50, At::whole,
         "a5 6c 'operation_id' f6 66 'action' f6 69 'namespace' f6 66 'target' f6 66 'reason' f6"},
        {"a repair receipt, every field none", written(WorkstreamRepairReceipt{}), 56, At::begins, "a5"},
        {"an alarm, every field none", written(WorkstreamAlarmRequest{}), 53, At::begins, "a5"},
        {"a repair time", written(with<WorkstreamRepairReceipt>([](auto& r) { r.created_at_ms = 500; })), 0,
         At::ends, "6d 'created_at_ms' 19 01 f4"},
        {"the earliest alarm", written(with<WorkstreamAlarmRequest>([](auto& r) { r.starts_at_ms = I64_MIN; })), 0,
         At::holds, "6c 'starts_at_ms' 3b 7f ff ff ff ff ff ff ff"},
        {"the default conversation request", written(WorkstreamConversationRequest{}), 194, At::begins, "af"},
        {"a 29-letter key", written(WorkstreamConversationRequest{}), 0, At::holds,
         "78 1d 'expected_permissions_revision' f6"},
        {"no foreground read is left out", written(WorkstreamConversationRequest{}), 0, At::ends,
         "6c 'interruption' f6"},
        {"a foreground read of false",
         written(with<WorkstreamConversationRequest>([](auto& r) { r.foreground_read = false; })), 211, At::begins,
         "b0"},
        {"it is written last",
         written(with<WorkstreamConversationRequest>([](auto& r) { r.foreground_read = false; })), 0, At::ends,
         "6f 'foreground_read' f4"},
        {"the default conversation response", written(WorkstreamConversationResponse{}), 459, At::begins, "b8 1c"},
        {"a 24-letter key", written(WorkstreamConversationResponse{}), 0, At::holds,
         "78 18 'pending_activation_at_ms' f6"},
        {"a 27-letter key", written(WorkstreamConversationResponse{}), 0, At::holds,
         "78 1b 'runtime_last_activity_at_ms' f6"},
        {"a negative schedule time",
         written(with<WorkstreamConversationResponse>([](auto& r) { r.last_scheduled_at_ms = -1; })), 0, At::holds,
         "74 'last_scheduled_at_ms' 20"},
        {"an empty ticket list is not none",
         written(with<WorkstreamConversationResponse>([](auto& r) { r.ready_ticket_ids = Texts{}; })), 0, At::holds,
         "70 'ready_ticket_ids' 80"},
    });
}

// Inputs here check how optional values and nested records behave inside larger ones; an error
// names the innermost type that refused the input.
TEST(WorkstreamConversation, ReadPermissionsAndReceipts) {
    // An empty list gives a present list, while null gives none, yet null is refused as an item
    // inside a list. In the array form a null holds the revision's place so that the next item
    // reaches the capabilities. The name and the number of a field count as the same key, as the
    // repeated nodes show.
    check_wire_reads<WorkstreamPermissions>({
        {"a1 01 80", with<WorkstreamPermissions>([](auto& r) { r.capabilities = Texts{}; })},
        {"a1 04 81 f6", std::nullopt, "invalid type: null, expected a string"},
        {"a1 05 61 78", std::nullopt, "invalid type: string \"x\", expected a sequence"},
        {"a1 00 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"a1 06 1b 00 00 00 01 00 00 00 00", std::nullopt, "invalid value: integer `4294967296`, expected u32"},
        {"a1 07 f7", std::nullopt, "invalid type: null, expected u32"},
        {"a2 65 'nodes' f6 04 f6", std::nullopt, "duplicate field `nodes`"},
        {"82 f6 81 61 61", with<WorkstreamPermissions>([](auto& r) { r.capabilities = Texts{"a"}; })},
        // An absent or null policy is none; a present one is read by its own reader.
        {"a1 08 f6", WorkstreamPermissions{}},
        {"a1 08 a0", with<WorkstreamPermissions>([](auto& r) { r.runtime = AgentRuntimePolicy{}; })},
        {"a1 08 f7", std::nullopt, "invalid type: null, expected struct AgentRuntimePolicy"},
    });
    // Null is accepted for the recovery reason and means the same as leaving it out, although the
    // writer does not produce it.
    check_wire_reads<WorkstreamConversationTransitionRequest>({
        {"a1 04 f6", WorkstreamConversationTransitionRequest{}},
    });
    // The request inside a receipt is not optional, so null is refused with the request's own type
    // name. Null for the first message is fine once, but a second one is a duplicate.
    check_wire_reads<WorkstreamConversationTransitionReceipt>({
        {"a1 05 f6", std::nullopt, "invalid type: null, expected struct WorkstreamConversationTransitionRequest"},
        {"a1 0a f7", std::nullopt, "invalid type: null, expected a string"},
        {"a2 70 'first_message_id' f6 0a f6", std::nullopt, "duplicate field `first_message_id`"},
        {"86 00 60 60 60 60 83 61 61 60 05", with<WorkstreamConversationTransitionReceipt>([](auto& r) {
             // The sixth array item is the request, itself an array of three: conversation "a", an
             // empty message and generation 5. The two fields it stops short of keep their
             // defaults.
             r.request = {"a", "", 5, "", std::nullopt};
         })},
    });
    // As above, the nested request must be a record. The retirement time and the recovery reason
    // both take null, with the same result as a default receipt.
    check_wire_reads<WorkstreamInterruptionReceipt>({
        {"a1 04 f6", std::nullopt, "invalid type: null, expected struct WorkstreamInterruptionRequest"},
        {"a1 06 f6", WorkstreamInterruptionReceipt{}},
        {"a1 05 f6", WorkstreamInterruptionReceipt{}},
        {"85 60 60 60 60 82 61 61 61 62", with<WorkstreamInterruptionReceipt>([](auto& r) {
             // The fifth item is the request in array form with two texts, so just these two
             // members differ from the default.
             r.request.expected_conversation_id = "a";
             r.request.expected_message_id = "b";
         })},
    });
    // The key may be a byte string, as with status, but a byte string used as text must be valid
    // UTF-8. The integer 1 is not accepted for a flag.
    check_wire_reads<WorkstreamRepairReceipt>({
        {"a1 03 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 46 'status' 61 78", with<WorkstreamRepairReceipt>([](auto& r) { r.status = "x"; })},
        {"a1 02 41 ff", std::nullopt, "invalid value: byte array, expected a string"},
    });
    // The member is called namespace_name because namespace is a C++ keyword, while the key on the
    // wire remains namespace.
    check_wire_reads<WorkstreamRepairRequest>({
        {"a2 6c 'operation_id' f6 00 f6", std::nullopt, "duplicate field `operation_id`"},
        {"a1 69 'namespace' 61 78", with<WorkstreamRepairRequest>([](auto& r) { r.namespace_name = "x"; })},
    });
    // Three items fill the first two texts and the start time, and the remaining two fields stay
    // absent. The refused time is 2^63, one past the largest i64.
    check_wire_reads<WorkstreamAlarmRequest>({
        {"a1 02 1b 80 00 00 00 00 00 00 00", std::nullopt,
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"83 61 6e 61 66 05", WorkstreamAlarmRequest{"n", "f", 5, std::nullopt, std::nullopt}},
    });
}

TEST(WorkstreamConversation, ReadRequestsAndResponses) {
    // Takes an optional so that the cases can tell false from absent. A plain bool could not
    // express a request without a foreground read.
    const auto foreground = [](std::optional<bool> read) {
        return with<WorkstreamConversationRequest>([&](auto& r) { r.foreground_read = read; });
    };
    // An array cannot skip fields, so twelve nulls stand between the three texts and the sixteenth
    // item, the foreground read. Null or nothing for that field gives the default request, while
    // false gives a different value. The default request takes 194 bytes, which puts the stray
    // byte at offset 195.
    check_wire_reads<WorkstreamConversationRequest>({
        {"a1 0f f4", foreground(false)},
        {"a1 0f f6", WorkstreamConversationRequest{}},
        {"a0", WorkstreamConversationRequest{}},
        {"90 60 60 60 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f6 f5", foreground(true)},
        {written(WorkstreamConversationRequest{}) + " 00", std::nullopt, "trailing data at offset 195"},
        {"a1 05 01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1 06 61 78", std::nullopt, "invalid type: string \"x\", expected i64"},
        {"a2 66 'manual' f6 05 f5", std::nullopt, "duplicate field `manual`"},
    });
    // Positions above 23 take two bytes: 18 18 is the forecast and 18 1b the runtime generation,
    // the last of the 28. The final case reads back the full response, so it needs equality on all
    // nested records, including the forecast.
    check_wire_reads<WorkstreamConversationResponse>({
        {"a1 12 f5", std::nullopt, "invalid type: boolean `true`, expected i64"},
        {"a1 18 1b 07", std::nullopt, "invalid type: integer `7`, expected a string"},
        {"a1 48 'forecast' f6", WorkstreamConversationResponse{}},
        {"a1 18 18 f7", std::nullopt, "invalid type: null, expected struct WorkstreamForecast"},
        {"a1 10 80", with<WorkstreamConversationResponse>([](auto& r) { r.ready_ticket_ids = Texts{}; })},
        {"a1 09 f4", with<WorkstreamConversationResponse>([](auto& r) { r.legacy_active = false; })},
        {"a2 66 'reason' f6 66 'reason' f6", std::nullopt, "duplicate field `reason`"},
        {written(response()), response()},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
