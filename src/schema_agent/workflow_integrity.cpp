/*
 * Binds the two records of rejected events to CBOR keys. Raw event bytes are marked byte_string(),
 * which keeps them as one opaque CBOR item that a consumer can hash or decode later. The records
 * do not refer to each other.
 */
#include "schema_agent/workflow_integrity.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// The digest is raw bytes, hence its byte_string() mark. In CBOR a 32-byte digest takes 34 bytes
// that way, against up to 66 as an array of integers.
MORVANE_CBOR_DEFINE(AgentWorkflowFencedEventDiagnostic,
    record<AgentWorkflowFencedEventDiagnostic>("AgentWorkflowFencedEventDiagnostic",
    field("original_event_id", &AgentWorkflowFencedEventDiagnostic::original_event_id),
    field("original_event_bytes", &AgentWorkflowFencedEventDiagnostic::original_event_bytes).byte_string(),
    field("original_event_digest", &AgentWorkflowFencedEventDiagnostic::original_event_digest).byte_string(),
    field("original_primary_key_id", &AgentWorkflowFencedEventDiagnostic::original_primary_key_id),
    field("rejection_context", &AgentWorkflowFencedEventDiagnostic::rejection_context)));

// First and second are distinct roles: swapping the two events gives a record that compares
// unequal. The digests are strings, so they carry no byte_string() mark.
MORVANE_CBOR_DEFINE(AgentWorkflowIntegrityConflictEvidence,
    record<AgentWorkflowIntegrityConflictEvidence>("AgentWorkflowIntegrityConflictEvidence",
    field("conflicting_event_id", &AgentWorkflowIntegrityConflictEvidence::conflicting_event_id),
    field("conflicting_primary_key_id", &AgentWorkflowIntegrityConflictEvidence::conflicting_primary_key_id),
    field("first_event_bytes", &AgentWorkflowIntegrityConflictEvidence::first_event_bytes).byte_string(),
    field("first_event_digest", &AgentWorkflowIntegrityConflictEvidence::first_event_digest),
    field("second_event_bytes", &AgentWorkflowIntegrityConflictEvidence::second_event_bytes).byte_string(),
    field("second_event_digest", &AgentWorkflowIntegrityConflictEvidence::second_event_digest),
    field("reason", &AgentWorkflowIntegrityConflictEvidence::reason)));

}  // namespace morvane::schema_agent
