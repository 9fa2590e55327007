#pragma once
// Human approval of agent-proposed actions: the request, the decision on it and the
// record of its execution. All three are stored records (see stored_records.hpp); the
// request and the decision are also codec roots. The records refer to a request only by
// its `id`. Codes (`risk_level`, `status`, `decision`, `result`) are carried, not named.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schema_agent/proposed_action.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_agent {

// Identified by `id`; its time is `updated_at_ms`. An absent expiry or cooldown differs
// from a present 0.
struct ApprovalRequest {
    std::string id;
    std::string idempotency_key;
    std::string requester_agent_id;
    std::string requester_session_id;
    std::optional<ProposedAction> action;
    std::int32_t risk_level = 0;
    std::string human_summary;
    std::string detailed_reasoning;
    std::optional<std::string> parent_task_id;
    std::vector<std::string> related_request_ids;
    std::map<std::string, std::string> labels;
    std::int64_t created_at_ms = 0;
    std::optional<std::int64_t> expires_at_ms;
    std::optional<std::int64_t> cooldown_ms;
    std::int32_t status = 0;
    std::int64_t updated_at_ms = 0;
    bool operator==(const ApprovalRequest&) const = default;
};
MORVANE_CBOR_DECLARE(ApprovalRequest);

// Identified by "{request_id}::{decided_at_ms}"; its time is `decided_at_ms`. The
// signature and key are carried as given and never verified: a decoded decision is not
// authenticated.
struct ApprovalDecision {
    std::string request_id;
    std::int32_t decision = 0;
    std::string decided_by;
    std::optional<std::string> reason;
    std::optional<std::string> modified_action_json;
    std::int64_t decided_at_ms = 0;
    std::vector<std::uint8_t> approval_signature;
    std::vector<std::uint8_t> approval_public_key;
    bool operator==(const ApprovalDecision&) const = default;
};
MORVANE_CBOR_DECLARE(ApprovalDecision);

// Identified by `execution_id`; its time is `finished_at_ms`. Its only encoded form is
// the value tree its content hash is taken over.
struct ExecutionRecord {
    std::string request_id;
    std::string execution_id;
    std::int32_t result = 0;
    std::int64_t started_at_ms = 0;
    std::int64_t finished_at_ms = 0;
    std::optional<std::string> output;
    std::optional<std::string> error;
    std::vector<std::uint8_t> audit_hash;
    bool operator==(const ExecutionRecord&) const = default;
};
MORVANE_CBOR_DECLARE(ExecutionRecord);

}  // namespace morvane::schema_agent
