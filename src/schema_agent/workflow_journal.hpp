#pragma once
// The journal of a workflow run: the commands issued within it and the events it records.
// A carried record travels as its encoded bytes beside its type URL and digest; nothing
// here decodes the bytes or checks the digest, that is the consumer's job.

#include <cstdint>
#include <string>
#include <vector>

#include "schema_agent/workflow_artifact.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct AgentWorkflowCommand {
    std::string command_id;
    std::string owner_id;
    std::string workflow_id;
    std::string run_id;
    std::string step_id;
    std::uint32_t step_ordinal = 0;
    std::uint32_t attempt = 0;
    std::uint64_t execution_epoch = 0;
    std::string executor_id;
    std::int32_t command_kind = 0;
    std::int32_t retry_class = 0;
    std::uint64_t timeout_ms = 0;
    std::string idempotency_key;
    std::string causation_id;
    std::string correlation_id;
    std::string root_request_id;
    std::string pipeline_spec_hash;
    std::string reducer_version;
    std::string reducer_node_id;
    std::string payload_type_url;
    std::vector<std::uint8_t> payload_bytes;
    std::string payload_digest;
    std::int64_t created_at_ms = 0;
    bool operator==(const AgentWorkflowCommand&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowCommand);

// The fields of each carried record (payload, root request, command, causing record) are
// spread over the record in its fixed wire order, not grouped.
struct AgentWorkflowEvent {
    std::string event_id;
    std::string owner_id;
    std::string workflow_id;
    std::string run_id;
    std::string step_id;
    std::uint32_t step_ordinal = 0;
    std::uint32_t attempt = 0;
    std::uint64_t execution_epoch = 0;
    std::string executor_id;
    std::string command_id;
    std::int32_t command_kind = 0;
    std::int32_t retry_class = 0;
    std::int32_t event_type = 0;
    std::string source;
    std::string producer_id;
    std::uint64_t producer_seq = 0;
    std::string causation_id;
    std::string correlation_id;
    std::string root_request_id;
    std::string pipeline_spec_hash;
    std::string reducer_version;
    std::int64_t occurred_at_ms = 0;
    std::int64_t observed_at_ms = 0;
    std::string payload_type_url;
    std::vector<std::uint8_t> payload_bytes;
    std::string payload_digest;
    std::vector<AgentWorkflowArtifactReference> artifact_refs;
    std::string command_payload_digest;
    std::string causing_record_pk;
    std::string diagnostic;
    std::vector<std::uint8_t> root_request_bytes;
    std::string root_request_digest;
    std::string lease_holder_instance_id;
    std::uint64_t lease_version = 0;
    std::string command_type_url;
    std::vector<std::uint8_t> command_bytes;
    std::string command_digest;
    std::string causing_record_type_url;
    std::vector<std::uint8_t> causing_record_bytes;
    std::string causing_record_digest;
    bool operator==(const AgentWorkflowEvent&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowEvent);

}  // namespace morvane::schema_agent
