/*
 * Ties the members of an agent session event and its payloads to their encoded field names, which
 * the codec uses to write and read them. AgentEvent nests the seven payload records, so a
 * payload's field list here also fixes its form inside the event; AgentAction and AgentFinal are
 * written on their own as well. Each quoted text is separate from its member pointer: renaming a
 * member leaves the encoded key alone, while editing the text changes the key.
 */
#include "schema_agent/agent_loop.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

MORVANE_CBOR_DEFINE(AgentAction, record<AgentAction>("AgentAction",
    field("tool_name", &AgentAction::tool_name),
    field("arguments_json", &AgentAction::arguments_json),
    field("tool_call_id", &AgentAction::tool_call_id)));

// Two texts and a flag, the same shape as AgentMessage. The values alone do not tell the two
// apart; inside an event, the `observation` or `message` field does.
MORVANE_CBOR_DEFINE(AgentObservation, record<AgentObservation>("AgentObservation",
    field("tool_call_id", &AgentObservation::tool_call_id),
    field("content", &AgentObservation::content),
    field("is_error", &AgentObservation::is_error)));

MORVANE_CBOR_DEFINE(AgentDiffProposal, record<AgentDiffProposal>("AgentDiffProposal",
    field("path", &AgentDiffProposal::path),
    field("old_content", &AgentDiffProposal::old_content),
    field("new_content", &AgentDiffProposal::new_content),
    field("proposal_id", &AgentDiffProposal::proposal_id),
    field("gate_passed", &AgentDiffProposal::gate_passed)));

MORVANE_CBOR_DEFINE(AgentFinal, record<AgentFinal>("AgentFinal",
    field("content", &AgentFinal::content),
    field("total_rounds", &AgentFinal::total_rounds)));

MORVANE_CBOR_DEFINE(AgentMessage, record<AgentMessage>("AgentMessage",
    field("content", &AgentMessage::content),
    field("reasoning", &AgentMessage::reasoning),
    field("partial", &AgentMessage::partial)));

MORVANE_CBOR_DEFINE(AgentPendingApproval, record<AgentPendingApproval>("AgentPendingApproval",
    field("approval_request_id", &AgentPendingApproval::approval_request_id),
    field("human_summary", &AgentPendingApproval::human_summary),
    field("risk_level", &AgentPendingApproval::risk_level)));

// The first six fields are written even when zero or empty. With only `response_id` and
// `response_status` present, the map has 6 + 2 = 8 entries.
MORVANE_CBOR_DEFINE(AgentUsage, record<AgentUsage>("AgentUsage",
    field("model", &AgentUsage::model),
    field("prompt_tokens", &AgentUsage::prompt_tokens),
    field("completion_tokens", &AgentUsage::completion_tokens),
    field("cache_read_tokens", &AgentUsage::cache_read_tokens),
    field("cache_creation_tokens", &AgentUsage::cache_creation_tokens),
    field("reasoning_tokens", &AgentUsage::reasoning_tokens),
    field("response_id", &AgentUsage::response_id).skip_if_none(),
    field("actual_model", &AgentUsage::actual_model).skip_if_none(),
    field("response_event", &AgentUsage::response_event).skip_if_none(),
    field("response_status", &AgentUsage::response_status).skip_if_none()));

// Unlike the optionals of AgentUsage, absent payloads keep their entries: an event holding only
// `final` has 11 entries, six of them null.
MORVANE_CBOR_DEFINE(AgentEvent, record<AgentEvent>("AgentEvent",
    field("session_id", &AgentEvent::session_id),
    field("ts_ms", &AgentEvent::ts_ms),
    field("kind", &AgentEvent::kind),
    field("round", &AgentEvent::round),
    field("action", &AgentEvent::action),
    field("observation", &AgentEvent::observation),
    field("diff_proposal", &AgentEvent::diff_proposal),
    field("final", &AgentEvent::final),
    field("message", &AgentEvent::message),
    field("pending_approval", &AgentEvent::pending_approval),
    field("usage", &AgentEvent::usage)));

}  // namespace morvane::schema_agent
