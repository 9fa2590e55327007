#pragma once
// What lets an executor drive runs: the lease it holds on one run for a time, and the
// presence heartbeat it sends with the command codes it supports. Data only: nothing here
// compares versions, epochs or times.

#include <cstdint>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct AgentWorkflowLease {
    std::string owner_id;
    std::string lease_id;
    std::string workflow_id;
    std::string run_id;
    std::string executor_id;
    std::uint64_t execution_epoch = 0;
    std::uint64_t version = 0;
    std::uint64_t expected_version = 0;
    std::int64_t acquired_at_ms = 0;
    std::int64_t expires_at_ms = 0;
    std::string holder_instance_id;
    std::uint64_t lease_duration_ms = 0;
    std::int64_t renewed_at_ms = 0;
    bool operator==(const AgentWorkflowLease&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowLease);

struct AgentWorkflowExecutorPresence {
    std::string owner_id;
    std::string executor_id;
    std::string executor_profile;
    std::string runtime_kind;  // free text
    std::string address;
    std::uint64_t active_epoch = 0;
    std::vector<std::int32_t> supported_commands;  // in the order given
    std::string runner_version;
    std::string runner_image_digest;
    std::int64_t heartbeat_at_ms = 0;
    std::uint64_t heartbeat_ttl_ms = 0;
    std::string runner_source_revision;
    bool operator==(const AgentWorkflowExecutorPresence&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowExecutorPresence);

}  // namespace morvane::schema_agent
