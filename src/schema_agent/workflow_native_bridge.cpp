/*
 * Binds the messages between a run and its native executor to CBOR keys. On one path an envelope
 * carries an agent event with its correlation and is answered by an ack; on the other a tool
 * request carries a shell command and is answered by a response with the shell outcome. The nested
 * bodies are optional, so a decoded message may lack them, and a consumer must test for them
 * before use. Each message has its own version field, which nothing here interprets.
 */
#include "schema_agent/workflow_native_bridge.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// A tmux session name can be reused, and session ids start again with a new server, so the record
// also holds the creation time, the server's pid and start ticks, the socket path and a nonce.
// Drop one and two sessions become harder to tell apart. The creation time is in seconds, unlike
// the _ms fields elsewhere: 5 here is 5000 there.
MORVANE_CBOR_DEFINE(AgentWorkflowNativeCorrelation,
    record<AgentWorkflowNativeCorrelation>("AgentWorkflowNativeCorrelation",
    field("version", &AgentWorkflowNativeCorrelation::version),
    field("owner_id", &AgentWorkflowNativeCorrelation::owner_id),
    field("workflow_id", &AgentWorkflowNativeCorrelation::workflow_id),
    field("run_id", &AgentWorkflowNativeCorrelation::run_id),
    field("execution_epoch", &AgentWorkflowNativeCorrelation::execution_epoch),
    field("executor_id", &AgentWorkflowNativeCorrelation::executor_id),
    field("tmux_session_name", &AgentWorkflowNativeCorrelation::tmux_session_name),
    field("command_id", &AgentWorkflowNativeCorrelation::command_id),
    field("step_id", &AgentWorkflowNativeCorrelation::step_id),
    field("step_ordinal", &AgentWorkflowNativeCorrelation::step_ordinal),
    field("attempt", &AgentWorkflowNativeCorrelation::attempt),
    field("tmux_session_created_at_s", &AgentWorkflowNativeCorrelation::tmux_session_created_at_s),
    field("tmux_session_id", &AgentWorkflowNativeCorrelation::tmux_session_id),
    field("tmux_server_pid", &AgentWorkflowNativeCorrelation::tmux_server_pid),
    field("tmux_server_start_ticks", &AgentWorkflowNativeCorrelation::tmux_server_start_ticks),
    field("tmux_socket_path", &AgentWorkflowNativeCorrelation::tmux_socket_path),
    field("tmux_generation_nonce", &AgentWorkflowNativeCorrelation::tmux_generation_nonce)));

// Since fields are matched by name, envelope bytes read as a correlation would fill its first
// seven fields and leave command_id empty and step_ordinal 0. The real correlation sits one level
// down, under its own key.
MORVANE_CBOR_DEFINE(AgentWorkflowNativeEventEnvelope,
    record<AgentWorkflowNativeEventEnvelope>("AgentWorkflowNativeEventEnvelope",
    field("version", &AgentWorkflowNativeEventEnvelope::version),
    field("owner_id", &AgentWorkflowNativeEventEnvelope::owner_id),
    field("workflow_id", &AgentWorkflowNativeEventEnvelope::workflow_id),
    field("run_id", &AgentWorkflowNativeEventEnvelope::run_id),
    field("execution_epoch", &AgentWorkflowNativeEventEnvelope::execution_epoch),
    field("executor_id", &AgentWorkflowNativeEventEnvelope::executor_id),
    field("tmux_session_name", &AgentWorkflowNativeEventEnvelope::tmux_session_name),
    field("event", &AgentWorkflowNativeEventEnvelope::event),
    field("correlation", &AgentWorkflowNativeEventEnvelope::correlation)));

// accepted and retryable are independent flags, so both can be true. An empty map reads as neither
// accepted nor retryable.
MORVANE_CBOR_DEFINE(AgentWorkflowNativeEventAck, record<AgentWorkflowNativeEventAck>("AgentWorkflowNativeEventAck",
    field("version", &AgentWorkflowNativeEventAck::version),
    field("accepted", &AgentWorkflowNativeEventAck::accepted),
    field("event_id", &AgentWorkflowNativeEventAck::event_id),
    field("diagnostic", &AgentWorkflowNativeEventAck::diagnostic),
    field("retryable", &AgentWorkflowNativeEventAck::retryable)));

// shell travels as a nested record, not as encoded bytes like a command's payload_bytes, so the
// bytes its digest covers are not carried separately. wait_timeout_ms is apart from the shell's
// own timeout_ms: 10000 beside 60000 is stored without complaint.
MORVANE_CBOR_DEFINE(AgentWorkflowToolRequest, record<AgentWorkflowToolRequest>("AgentWorkflowToolRequest",
    field("version", &AgentWorkflowToolRequest::version),
    field("request_id", &AgentWorkflowToolRequest::request_id),
    field("owner_id", &AgentWorkflowToolRequest::owner_id),
    field("workflow_id", &AgentWorkflowToolRequest::workflow_id),
    field("run_id", &AgentWorkflowToolRequest::run_id),
    field("execution_epoch", &AgentWorkflowToolRequest::execution_epoch),
    field("executor_id", &AgentWorkflowToolRequest::executor_id),
    field("tool_use_id", &AgentWorkflowToolRequest::tool_use_id),
    field("correlation_id", &AgentWorkflowToolRequest::correlation_id),
    field("shell", &AgentWorkflowToolRequest::shell),
    field("shell_payload_digest", &AgentWorkflowToolRequest::shell_payload_digest),
    field("wait_timeout_ms", &AgentWorkflowToolRequest::wait_timeout_ms)));

// request_id is the one link back to the request: the response repeats no owner, workflow, run or
// epoch, so the requester must keep those itself.
MORVANE_CBOR_DEFINE(AgentWorkflowToolResponse, record<AgentWorkflowToolResponse>("AgentWorkflowToolResponse",
    field("version", &AgentWorkflowToolResponse::version),
    field("request_id", &AgentWorkflowToolResponse::request_id),
    field("status", &AgentWorkflowToolResponse::status),
    field("outcome", &AgentWorkflowToolResponse::outcome),
    field("terminal_event_id", &AgentWorkflowToolResponse::terminal_event_id),
    field("diagnostic", &AgentWorkflowToolResponse::diagnostic)));

}  // namespace morvane::schema_agent
