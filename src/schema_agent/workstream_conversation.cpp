/*
 * Gives each workstream control record its CBOR form by pairing a text key with a member pointer.
 * Nested records go through their own definitions: a response holds a transition receipt, which in
 * turn holds the transition request it answers. The key strings are the wire contract, so a C++
 * member can be renamed freely while a changed key breaks peers that use the old one. Whether an
 * absent optional becomes null or disappears is decided per field by skip_if_none.
 */
#include "schema_agent/workstream_conversation.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// No field is skipped, so a record with nothing set still writes nine keys, all null. A null
// `nodes` says no list was given, while an empty list is a given list with no entries. The request
// and the response both embed this record, so a change here alters both directions.
MORVANE_CBOR_DEFINE(WorkstreamPermissions,
    record<WorkstreamPermissions>("WorkstreamPermissions",
    field("revision", &WorkstreamPermissions::revision),
    field("capabilities", &WorkstreamPermissions::capabilities),
    field("deployments", &WorkstreamPermissions::deployments),
    field("rollback_deployments", &WorkstreamPermissions::rollback_deployments),
    field("nodes", &WorkstreamPermissions::nodes),
    field("alarms", &WorkstreamPermissions::alarms),
    field("max_attempts", &WorkstreamPermissions::max_attempts),
    field("cooldown_seconds", &WorkstreamPermissions::cooldown_seconds),
    field("runtime", &WorkstreamPermissions::runtime)));

// With recovery_reason absent the map has four keys; with it present but empty there are five.
// Removing skip_if_none would write a null instead and change the bytes of each request without a
// reason, including those nested in transition receipts.
MORVANE_CBOR_DEFINE(WorkstreamConversationTransitionRequest,
    record<WorkstreamConversationTransitionRequest>("WorkstreamConversationTransitionRequest",
    field("expected_conversation_id", &WorkstreamConversationTransitionRequest::expected_conversation_id),
    field("expected_settled_message_id", &WorkstreamConversationTransitionRequest::expected_settled_message_id),
    field("expected_control_generation", &WorkstreamConversationTransitionRequest::expected_control_generation),
    field("ticket_id", &WorkstreamConversationTransitionRequest::ticket_id),
    field("recovery_reason", &WorkstreamConversationTransitionRequest::recovery_reason).skip_if_none()));

// The embedded request keeps its own skip rule inside this map. The receipt's conversation_id and
// the request's expected_conversation_id are separate values under separate keys. An absent
// first_message_id is written as null, so all eleven keys are present whatever the outcome.
MORVANE_CBOR_DEFINE(WorkstreamConversationTransitionReceipt,
    record<WorkstreamConversationTransitionReceipt>("WorkstreamConversationTransitionReceipt",
    field("version", &WorkstreamConversationTransitionReceipt::version),
    field("transition_id", &WorkstreamConversationTransitionReceipt::transition_id),
    field("owner_id", &WorkstreamConversationTransitionReceipt::owner_id),
    field("workspace_id", &WorkstreamConversationTransitionReceipt::workspace_id),
    field("root_ticket_id", &WorkstreamConversationTransitionReceipt::root_ticket_id),
    field("request", &WorkstreamConversationTransitionReceipt::request),
    field("conversation_id", &WorkstreamConversationTransitionReceipt::conversation_id),
    field("epoch", &WorkstreamConversationTransitionReceipt::epoch),
    field("created_at_ms", &WorkstreamConversationTransitionReceipt::created_at_ms),
    field("wake_key", &WorkstreamConversationTransitionReceipt::wake_key),
    field("first_message_id", &WorkstreamConversationTransitionReceipt::first_message_id)));

// None of the eight members is optional, so an expectation cannot be left out: an unset one
// travels as empty text or 0. The control generation is an integer and the runtime generation is
// text, matching the types the conversation response uses for them.
MORVANE_CBOR_DEFINE(WorkstreamInterruptionRequest,
    record<WorkstreamInterruptionRequest>("WorkstreamInterruptionRequest",
    field("expected_conversation_id", &WorkstreamInterruptionRequest::expected_conversation_id),
    field("expected_message_id", &WorkstreamInterruptionRequest::expected_message_id),
    field("expected_control_generation", &WorkstreamInterruptionRequest::expected_control_generation),
    field("expected_delivery_attempt_id", &WorkstreamInterruptionRequest::expected_delivery_attempt_id),
    field("expected_runtime_generation", &WorkstreamInterruptionRequest::expected_runtime_generation),
    field("expected_pod_name", &WorkstreamInterruptionRequest::expected_pod_name),
    field("expected_tmux_session", &WorkstreamInterruptionRequest::expected_tmux_session),
    field("reason", &WorkstreamInterruptionRequest::reason)));

// The two optionals behave differently when absent: retired_at_ms is written as null,
// recovery_reason is left out. A receipt with neither therefore has six keys, and one with both
// has seven.
MORVANE_CBOR_DEFINE(WorkstreamInterruptionReceipt,
    record<WorkstreamInterruptionReceipt>("WorkstreamInterruptionReceipt",
    field("operation_id", &WorkstreamInterruptionReceipt::operation_id),
    field("owner_id", &WorkstreamInterruptionReceipt::owner_id),
    field("workspace_id", &WorkstreamInterruptionReceipt::workspace_id),
    field("root_ticket_id", &WorkstreamInterruptionReceipt::root_ticket_id),
    field("request", &WorkstreamInterruptionReceipt::request),
    field("retired_at_ms", &WorkstreamInterruptionReceipt::retired_at_ms),
    field("recovery_reason", &WorkstreamInterruptionReceipt::recovery_reason).skip_if_none()));

// The only definition in this file whose key and member names differ: `namespace` is a C++ keyword
// and cannot name a member, so the member is namespace_name while the wire keeps "namespace".
MORVANE_CBOR_DEFINE(WorkstreamRepairRequest,
    record<WorkstreamRepairRequest>("WorkstreamRepairRequest",
    field("operation_id", &WorkstreamRepairRequest::operation_id),
    field("action", &WorkstreamRepairRequest::action),
    field("namespace", &WorkstreamRepairRequest::namespace_name),
    field("target", &WorkstreamRepairRequest::target),
    field("reason", &WorkstreamRepairRequest::reason)));

// operation_id is the only key shared with the repair request, and both sides may leave it null,
// so check that it is present before matching on it: two absent ids compare equal without naming
// an operation. `verified` has three states, and null is not false.
MORVANE_CBOR_DEFINE(WorkstreamRepairReceipt,
    record<WorkstreamRepairReceipt>("WorkstreamRepairReceipt",
    field("operation_id", &WorkstreamRepairReceipt::operation_id),
    field("status", &WorkstreamRepairReceipt::status),
    field("detail", &WorkstreamRepairReceipt::detail),
    field("verified", &WorkstreamRepairReceipt::verified),
    field("created_at_ms", &WorkstreamRepairReceipt::created_at_ms)));

// `resolved` may be null as well as true or false, so a reader has to decide what an unstated
// value means. The name is carried as it stands and is not matched here against the alarm names in
// WorkstreamPermissions.
MORVANE_CBOR_DEFINE(WorkstreamAlarmRequest,
    record<WorkstreamAlarmRequest>("WorkstreamAlarmRequest",
    field("name", &WorkstreamAlarmRequest::name),
    field("fingerprint", &WorkstreamAlarmRequest::fingerprint),
    field("starts_at_ms", &WorkstreamAlarmRequest::starts_at_ms),
    field("summary", &WorkstreamAlarmRequest::summary),
    field("resolved", &WorkstreamAlarmRequest::resolved)));

// One envelope serves several kinds of request. The codec does not tie `action` to the optional
// parts, so none or several of transition, permissions, repair, alarm and interruption may be set
// at once. With only the three required texts filled, the map holds fifteen keys, twelve of them
// null; foreground_read, the sixteenth, appears only when set.
MORVANE_CBOR_DEFINE(WorkstreamConversationRequest,
    record<WorkstreamConversationRequest>("WorkstreamConversationRequest",
    field("user_id", &WorkstreamConversationRequest::user_id),
    field("root_ticket_id", &WorkstreamConversationRequest::root_ticket_id),
    field("action", &WorkstreamConversationRequest::action),
    field("ticket_id", &WorkstreamConversationRequest::ticket_id),
    field("wake_key", &WorkstreamConversationRequest::wake_key),
    field("manual", &WorkstreamConversationRequest::manual),
    field("scheduled_at_ms", &WorkstreamConversationRequest::scheduled_at_ms),
    field("transition", &WorkstreamConversationRequest::transition),
    field("dry_run", &WorkstreamConversationRequest::dry_run),
    field("permissions", &WorkstreamConversationRequest::permissions),
    field("expected_permissions_revision", &WorkstreamConversationRequest::expected_permissions_revision),
    field("permission_reason", &WorkstreamConversationRequest::permission_reason),
    field("repair", &WorkstreamConversationRequest::repair),
    field("alarm", &WorkstreamConversationRequest::alarm),
    field("interruption", &WorkstreamConversationRequest::interruption),
    field("foreground_read", &WorkstreamConversationRequest::foreground_read).skip_if_none()));

// No field is skipped, so all 28 keys are present and up to 25 of them may be null. The keys
// transition, repair and interruption hold receipts here but requests in
// WorkstreamConversationRequest, so the two maps cannot be decoded as each other. The ids,
// generations, pod name and tmux session match the expected_ members of the interruption request,
// but most are optional here and need a presence check before being copied there.
MORVANE_CBOR_DEFINE(WorkstreamConversationResponse,
    record<WorkstreamConversationResponse>("WorkstreamConversationResponse",
    field("conversation_id", &WorkstreamConversationResponse::conversation_id),
    field("status", &WorkstreamConversationResponse::status),
    field("accepted", &WorkstreamConversationResponse::accepted),
    field("wake_key", &WorkstreamConversationResponse::wake_key),
    field("message_id", &WorkstreamConversationResponse::message_id),
    field("pod_name", &WorkstreamConversationResponse::pod_name),
    field("tmux_session", &WorkstreamConversationResponse::tmux_session),
    field("reason", &WorkstreamConversationResponse::reason),
    field("reason_code", &WorkstreamConversationResponse::reason_code),
    field("legacy_active", &WorkstreamConversationResponse::legacy_active),
    field("last_scheduled_at_ms", &WorkstreamConversationResponse::last_scheduled_at_ms),
    field("last_activation_at_ms", &WorkstreamConversationResponse::last_activation_at_ms),
    field("pending_activation_at_ms", &WorkstreamConversationResponse::pending_activation_at_ms),
    field("runtime_state", &WorkstreamConversationResponse::runtime_state),
    field("runtime_last_activity_at_ms", &WorkstreamConversationResponse::runtime_last_activity_at_ms),
    field("runtime_reason_code", &WorkstreamConversationResponse::runtime_reason_code),
    field("ready_ticket_ids", &WorkstreamConversationResponse::ready_ticket_ids),
    field("resumable_ticket_ids", &WorkstreamConversationResponse::resumable_ticket_ids),
    field("control_generation", &WorkstreamConversationResponse::control_generation),
    field("transition", &WorkstreamConversationResponse::transition),
    field("conversation_history", &WorkstreamConversationResponse::conversation_history),
    field("permissions", &WorkstreamConversationResponse::permissions),
    field("repair", &WorkstreamConversationResponse::repair),
    field("permissions_editable", &WorkstreamConversationResponse::permissions_editable),
    field("forecast", &WorkstreamConversationResponse::forecast),
    field("interruption", &WorkstreamConversationResponse::interruption),
    field("delivery_attempt_id", &WorkstreamConversationResponse::delivery_attempt_id),
    field("runtime_generation", &WorkstreamConversationResponse::runtime_generation)));

}  // namespace morvane::schema_agent
