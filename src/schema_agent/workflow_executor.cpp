/*
 * Binds the run lease and the executor's heartbeat to their CBOR keys. The two records are
 * independent but share owner_id and executor_id, which let a consumer match a lease to the
 * executor holding it. Both mix signed points in time with unsigned durations, so arithmetic on
 * them needs care.
 */
#include "schema_agent/workflow_executor.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// expires_at_ms is stored, not derived: with acquired_at_ms 1000 and lease_duration_ms 500 nothing
// forces it to be 1500. Adding the two gives an unsigned 64-bit value, so a negative time would
// wrap to a huge one; convert the duration before comparing.
MORVANE_CBOR_DEFINE(AgentWorkflowLease, record<AgentWorkflowLease>("AgentWorkflowLease",
    field("owner_id", &AgentWorkflowLease::owner_id),
    field("lease_id", &AgentWorkflowLease::lease_id),
    field("workflow_id", &AgentWorkflowLease::workflow_id),
    field("run_id", &AgentWorkflowLease::run_id),
    field("executor_id", &AgentWorkflowLease::executor_id),
    field("execution_epoch", &AgentWorkflowLease::execution_epoch),
    field("version", &AgentWorkflowLease::version),
    field("expected_version", &AgentWorkflowLease::expected_version),
    field("acquired_at_ms", &AgentWorkflowLease::acquired_at_ms),
    field("expires_at_ms", &AgentWorkflowLease::expires_at_ms),
    field("holder_instance_id", &AgentWorkflowLease::holder_instance_id),
    field("lease_duration_ms", &AgentWorkflowLease::lease_duration_ms),
    field("renewed_at_ms", &AgentWorkflowLease::renewed_at_ms)));

// Two presences with supported_commands {1, 2} and {2, 1} compare unequal, since the list keeps
// order and duplicates; a consumer that wants a set must build one.
MORVANE_CBOR_DEFINE(AgentWorkflowExecutorPresence,
    record<AgentWorkflowExecutorPresence>("AgentWorkflowExecutorPresence",
    field("owner_id", &AgentWorkflowExecutorPresence::owner_id),
    field("executor_id", &AgentWorkflowExecutorPresence::executor_id),
    field("executor_profile", &AgentWorkflowExecutorPresence::executor_profile),
    field("runtime_kind", &AgentWorkflowExecutorPresence::runtime_kind),
    field("address", &AgentWorkflowExecutorPresence::address),
    field("active_epoch", &AgentWorkflowExecutorPresence::active_epoch),
    field("supported_commands", &AgentWorkflowExecutorPresence::supported_commands),
    field("runner_version", &AgentWorkflowExecutorPresence::runner_version),
    field("runner_image_digest", &AgentWorkflowExecutorPresence::runner_image_digest),
    field("heartbeat_at_ms", &AgentWorkflowExecutorPresence::heartbeat_at_ms),
    field("heartbeat_ttl_ms", &AgentWorkflowExecutorPresence::heartbeat_ttl_ms),
    field("runner_source_revision", &AgentWorkflowExecutorPresence::runner_source_revision)));

}  // namespace morvane::schema_agent
