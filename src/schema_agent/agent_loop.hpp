#pragma once
// One entry of an agent session's event stream and its seven payloads: the tool call
// chosen, its observation, a proposed file change, the final answer, a message, a wait on
// a human approval and the token usage of a model response. The records only carry these
// values; nothing here interprets a kind code, a tool name or an argument text.

#include <cstdint>
#include <optional>
#include <string>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

// A tool call; `arguments_json` is carried as an opaque text. A codec root.
struct AgentAction {
    std::string tool_name;
    std::string arguments_json;
    std::string tool_call_id;
    bool operator==(const AgentAction&) const = default;
};
MORVANE_CBOR_DECLARE(AgentAction);

struct AgentObservation {
    std::string tool_call_id;
    std::string content;
    bool is_error = false;
    bool operator==(const AgentObservation&) const = default;
};
MORVANE_CBOR_DECLARE(AgentObservation);

struct AgentDiffProposal {
    std::string path;
    std::string old_content;
    std::string new_content;
    std::string proposal_id;
    bool gate_passed = false;
    bool operator==(const AgentDiffProposal&) const = default;
};
MORVANE_CBOR_DECLARE(AgentDiffProposal);

// The final answer. A codec root.
struct AgentFinal {
    std::string content;
    std::int32_t total_rounds = 0;
    bool operator==(const AgentFinal&) const = default;
};
MORVANE_CBOR_DECLARE(AgentFinal);

struct AgentMessage {
    std::string content;
    std::string reasoning;
    bool partial = false;
    bool operator==(const AgentMessage&) const = default;
};
MORVANE_CBOR_DECLARE(AgentMessage);

struct AgentPendingApproval {
    std::string approval_request_id;
    std::string human_summary;
    std::int32_t risk_level = 0;
    bool operator==(const AgentPendingApproval&) const = default;
};
MORVANE_CBOR_DECLARE(AgentPendingApproval);

// Token counts of one model response; the four optional texts are left out of the map
// when absent, so it has 6 to 10 entries.
struct AgentUsage {
    std::string model;
    std::int32_t prompt_tokens = 0;
    std::int32_t completion_tokens = 0;
    std::int32_t cache_read_tokens = 0;
    std::int32_t cache_creation_tokens = 0;
    std::int32_t reasoning_tokens = 0;
    std::optional<std::string> response_id;
    std::optional<std::string> actual_model;
    std::optional<std::string> response_event;
    std::optional<std::string> response_status;
    bool operator==(const AgentUsage&) const = default;
};
MORVANE_CBOR_DECLARE(AgentUsage);

// Any combination of payloads is allowed, whatever `kind` holds; an absent one is
// written as null.
struct AgentEvent {
    std::string session_id;
    std::int64_t ts_ms = 0;
    std::int32_t kind = 0;
    std::int32_t round = 0;
    std::optional<AgentAction> action;
    std::optional<AgentObservation> observation;
    std::optional<AgentDiffProposal> diff_proposal;
    std::optional<AgentFinal> final;
    std::optional<AgentMessage> message;
    std::optional<AgentPendingApproval> pending_approval;
    std::optional<AgentUsage> usage;
    bool operator==(const AgentEvent&) const = default;
};
MORVANE_CBOR_DECLARE(AgentEvent);

}  // namespace morvane::schema_agent
