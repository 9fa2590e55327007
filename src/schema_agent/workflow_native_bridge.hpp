#pragma once
// Messages between a workflow run and its native executor: the correlation that ties an
// event to its run, step and tmux session; the envelope that carries one agent event and
// its acknowledgement; and the tool request and response around one shell command.
// Nothing here compares the envelope's run identity with its correlation's, a response
// with its request, or a digest with its payload.

#include <cstdint>
#include <optional>
#include <string>

#include "schema_agent/agent_loop.hpp"
#include "schema_agent/workflow_command_payloads.hpp"
#include "schema_agent/workflow_observations.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct AgentWorkflowNativeCorrelation {
    std::uint32_t version = 0;
    std::string owner_id;
    std::string workflow_id;
    std::string run_id;
    std::uint64_t execution_epoch = 0;
    std::string executor_id;
    std::string tmux_session_name;
    std::string command_id;
    std::string step_id;
    std::uint32_t step_ordinal = 0;
    std::uint32_t attempt = 0;
    std::uint64_t tmux_session_created_at_s = 0;
    std::string tmux_session_id;
    std::uint32_t tmux_server_pid = 0;
    std::uint64_t tmux_server_start_ticks = 0;
    std::string tmux_socket_path;
    std::string tmux_generation_nonce;
    bool operator==(const AgentWorkflowNativeCorrelation&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowNativeCorrelation);

// The first seven fields repeat the correlation's first seven; both copies are kept as
// they come.
struct AgentWorkflowNativeEventEnvelope {
    std::uint32_t version = 0;
    std::string owner_id;
    std::string workflow_id;
    std::string run_id;
    std::uint64_t execution_epoch = 0;
    std::string executor_id;
    std::string tmux_session_name;
    std::optional<AgentEvent> event;
    std::optional<AgentWorkflowNativeCorrelation> correlation;
    bool operator==(const AgentWorkflowNativeEventEnvelope&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowNativeEventEnvelope);

struct AgentWorkflowNativeEventAck {
    std::uint32_t version = 0;
    bool accepted = false;
    std::string event_id;
    std::string diagnostic;
    bool retryable = false;
    bool operator==(const AgentWorkflowNativeEventAck&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowNativeEventAck);

struct AgentWorkflowToolRequest {
    std::uint32_t version = 0;
    std::string request_id;
    std::string owner_id;
    std::string workflow_id;
    std::string run_id;
    std::uint64_t execution_epoch = 0;
    std::string executor_id;
    std::string tool_use_id;
    std::string correlation_id;
    std::optional<ExecShellPayload> shell;
    std::string shell_payload_digest;  // text
    std::uint64_t wait_timeout_ms = 0;
    bool operator==(const AgentWorkflowToolRequest&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowToolRequest);

struct AgentWorkflowToolResponse {
    std::uint32_t version = 0;
    std::string request_id;
    std::int32_t status = 0;  // a plain code, no names
    std::optional<ShellOutcomePayload> outcome;
    std::string terminal_event_id;
    std::string diagnostic;
    bool operator==(const AgentWorkflowToolResponse&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowToolResponse);

}  // namespace morvane::schema_agent
