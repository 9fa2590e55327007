/*
 * Defines the encoded fields of the three records in an approval's life: the request, the decision
 * on it and the execution that follows. A decision and an execution point back through
 * `request_id`, which holds the request's `id`; nothing here checks that such a request exists.
 * The quoted texts are part of the stored form, so changing one affects records already written.
 */
#include "schema_agent/approval.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// Every field is always written; absent optionals as null.
MORVANE_CBOR_DEFINE(ApprovalRequest, record<ApprovalRequest>("ApprovalRequest",
    field("id", &ApprovalRequest::id),
    field("idempotency_key", &ApprovalRequest::idempotency_key),
    field("requester_agent_id", &ApprovalRequest::requester_agent_id),
    field("requester_session_id", &ApprovalRequest::requester_session_id),
    field("action", &ApprovalRequest::action),
    field("risk_level", &ApprovalRequest::risk_level),
    field("human_summary", &ApprovalRequest::human_summary),
    field("detailed_reasoning", &ApprovalRequest::detailed_reasoning),
    field("parent_task_id", &ApprovalRequest::parent_task_id),
    field("related_request_ids", &ApprovalRequest::related_request_ids),
    field("labels", &ApprovalRequest::labels),
    field("created_at_ms", &ApprovalRequest::created_at_ms),
    field("expires_at_ms", &ApprovalRequest::expires_at_ms),
    field("cooldown_ms", &ApprovalRequest::cooldown_ms),
    field("status", &ApprovalRequest::status),
    field("updated_at_ms", &ApprovalRequest::updated_at_ms)));

// The identity joins two of these fields: request "r1" decided at 5 gives "r1::5", so two
// decisions on one request in the same millisecond share an identity.
MORVANE_CBOR_DEFINE(ApprovalDecision, record<ApprovalDecision>("ApprovalDecision",
    field("request_id", &ApprovalDecision::request_id),
    field("decision", &ApprovalDecision::decision),
    field("decided_by", &ApprovalDecision::decided_by),
    field("reason", &ApprovalDecision::reason),
    field("modified_action_json", &ApprovalDecision::modified_action_json),
    field("decided_at_ms", &ApprovalDecision::decided_at_ms),
    field("approval_signature", &ApprovalDecision::approval_signature),
    field("approval_public_key", &ApprovalDecision::approval_public_key)));

// The content hash is taken over this value tree, so adding, dropping or renaming a field changes
// the hash of the same record. `audit_hash` is a field like the others and so belongs to the
// hashed tree.
MORVANE_CBOR_DEFINE(ExecutionRecord, record<ExecutionRecord>("ExecutionRecord",
    field("request_id", &ExecutionRecord::request_id),
    field("execution_id", &ExecutionRecord::execution_id),
    field("result", &ExecutionRecord::result),
    field("started_at_ms", &ExecutionRecord::started_at_ms),
    field("finished_at_ms", &ExecutionRecord::finished_at_ms),
    field("output", &ExecutionRecord::output),
    field("error", &ExecutionRecord::error),
    field("audit_hash", &ExecutionRecord::audit_hash)));

}  // namespace morvane::schema_agent
