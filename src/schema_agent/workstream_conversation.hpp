#pragma once
// Control messages of a workstream conversation: the conversation request and response,
// the transition, interruption, repair and alarm requests and receipts they may carry,
// and the workstream's permissions. Plain values: nothing here checks a status, an action
// or a generation, or compares a receipt with its request.
//
// Optionals are written as null when absent, except the last field of three records
// (`recovery_reason` of the transition request and of the interruption receipt,
// `foreground_read` of the conversation request), which is left out then. An absent list
// and a present empty one are different values, and so are an absent flag and `false`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_agent/runtime_policy.hpp"
#include "schema_base/record.hpp"
#include "schema_ops_billing/work_forecast.hpp"

namespace morvane::schema_agent {

// Every part optional; an absent `runtime` is no policy, never a default one.
struct WorkstreamPermissions {
    std::optional<std::int64_t> revision;
    std::optional<std::vector<std::string>> capabilities;
    std::optional<std::vector<std::string>> deployments;
    std::optional<std::vector<std::string>> rollback_deployments;
    std::optional<std::vector<std::string>> nodes;
    std::optional<std::vector<std::string>> alarms;  // alarm names
    std::optional<std::uint32_t> max_attempts;
    std::optional<std::uint32_t> cooldown_seconds;
    std::optional<AgentRuntimePolicy> runtime;
    bool operator==(const WorkstreamPermissions&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamPermissions);

struct WorkstreamConversationTransitionRequest {
    std::string expected_conversation_id;
    std::string expected_settled_message_id;
    std::int64_t expected_control_generation = 0;
    std::string ticket_id;
    std::optional<std::string> recovery_reason;  // left out when absent; present empty is kept
    bool operator==(const WorkstreamConversationTransitionRequest&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamConversationTransitionRequest);

// Carries the whole request it answers; a missing request reads as the default one.
struct WorkstreamConversationTransitionReceipt {
    std::uint32_t version = 0;
    std::string transition_id;
    std::string owner_id;
    std::string workspace_id;
    std::string root_ticket_id;
    WorkstreamConversationTransitionRequest request;
    std::string conversation_id;
    std::int64_t epoch = 0;
    std::int64_t created_at_ms = 0;
    std::string wake_key;
    std::optional<std::string> first_message_id;
    bool operator==(const WorkstreamConversationTransitionReceipt&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamConversationTransitionReceipt);

struct WorkstreamInterruptionRequest {
    std::string expected_conversation_id;
    std::string expected_message_id;
    std::int64_t expected_control_generation = 0;
    std::string expected_delivery_attempt_id;
    std::string expected_runtime_generation;  // text, unlike the control generation
    std::string expected_pod_name;
    std::string expected_tmux_session;
    std::string reason;
    bool operator==(const WorkstreamInterruptionRequest&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamInterruptionRequest);

// Carries the whole request it answers; a missing request reads as the default one.
struct WorkstreamInterruptionReceipt {
    std::string operation_id;
    std::string owner_id;
    std::string workspace_id;
    std::string root_ticket_id;
    WorkstreamInterruptionRequest request;
    std::optional<std::int64_t> retired_at_ms;
    std::optional<std::string> recovery_reason;  // left out when absent; present empty is kept
    bool operator==(const WorkstreamInterruptionReceipt&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamInterruptionReceipt);

struct WorkstreamRepairRequest {
    std::optional<std::string> operation_id;
    std::optional<std::string> action;
    std::optional<std::string> namespace_name;  // wire key "namespace"
    std::optional<std::string> target;
    std::optional<std::string> reason;
    bool operator==(const WorkstreamRepairRequest&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamRepairRequest);

struct WorkstreamRepairReceipt {
    std::optional<std::string> operation_id;
    std::optional<std::string> status;  // free text
    std::optional<std::string> detail;
    std::optional<bool> verified;
    std::optional<std::int64_t> created_at_ms;
    bool operator==(const WorkstreamRepairReceipt&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamRepairReceipt);

struct WorkstreamAlarmRequest {
    std::optional<std::string> name;
    std::optional<std::string> fingerprint;
    std::optional<std::int64_t> starts_at_ms;
    std::optional<std::string> summary;
    std::optional<bool> resolved;
    bool operator==(const WorkstreamAlarmRequest&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamAlarmRequest);

struct WorkstreamConversationRequest {
    std::string user_id;
    std::string root_ticket_id;
    std::string action;  // free text
    std::optional<std::string> ticket_id;
    std::optional<std::string> wake_key;
    std::optional<bool> manual;
    std::optional<std::int64_t> scheduled_at_ms;
    std::optional<WorkstreamConversationTransitionRequest> transition;
    std::optional<bool> dry_run;
    std::optional<WorkstreamPermissions> permissions;
    std::optional<std::int64_t> expected_permissions_revision;
    std::optional<std::string> permission_reason;
    std::optional<WorkstreamRepairRequest> repair;
    std::optional<WorkstreamAlarmRequest> alarm;
    std::optional<WorkstreamInterruptionRequest> interruption;
    std::optional<bool> foreground_read;  // left out when absent
    bool operator==(const WorkstreamConversationRequest&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamConversationRequest);

struct WorkstreamConversationResponse {
    std::string conversation_id;
    std::string status;  // free text
    bool accepted = false;
    std::optional<std::string> wake_key;
    std::optional<std::string> message_id;
    std::optional<std::string> pod_name;
    std::optional<std::string> tmux_session;
    std::optional<std::string> reason;
    std::optional<std::string> reason_code;
    std::optional<bool> legacy_active;
    std::optional<std::int64_t> last_scheduled_at_ms;
    std::optional<std::int64_t> last_activation_at_ms;
    std::optional<std::int64_t> pending_activation_at_ms;
    std::optional<std::string> runtime_state;
    std::optional<std::int64_t> runtime_last_activity_at_ms;
    std::optional<std::string> runtime_reason_code;
    std::optional<std::vector<std::string>> ready_ticket_ids;
    std::optional<std::vector<std::string>> resumable_ticket_ids;
    std::optional<std::int64_t> control_generation;
    std::optional<WorkstreamConversationTransitionReceipt> transition;
    std::optional<std::vector<std::string>> conversation_history;
    std::optional<WorkstreamPermissions> permissions;
    std::optional<WorkstreamRepairReceipt> repair;
    std::optional<bool> permissions_editable;
    std::optional<schema_ops_billing::WorkstreamForecast> forecast;
    std::optional<WorkstreamInterruptionReceipt> interruption;
    std::optional<std::string> delivery_attempt_id;
    std::optional<std::string> runtime_generation;  // text, unlike the control generation
    bool operator==(const WorkstreamConversationResponse&) const = default;
};
MORVANE_CBOR_DECLARE(WorkstreamConversationResponse);

}  // namespace morvane::schema_agent
