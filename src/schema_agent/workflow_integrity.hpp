#pragma once
// What the journal keeps when its integrity rules reject something: an event that fencing
// turned away, and two events that conflict. The events are kept as their encoded bytes,
// opaque here.

#include <cstdint>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct AgentWorkflowFencedEventDiagnostic {
    std::string original_event_id;
    std::vector<std::uint8_t> original_event_bytes;
    std::vector<std::uint8_t> original_event_digest;  // the one digest held as bytes
    std::string original_primary_key_id;
    std::string rejection_context;
    bool operator==(const AgentWorkflowFencedEventDiagnostic&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowFencedEventDiagnostic);

struct AgentWorkflowIntegrityConflictEvidence {
    std::string conflicting_event_id;
    std::string conflicting_primary_key_id;
    std::vector<std::uint8_t> first_event_bytes;
    std::string first_event_digest;  // text, unlike the fenced event's digest
    std::vector<std::uint8_t> second_event_bytes;
    std::string second_event_digest;
    std::string reason;
    bool operator==(const AgentWorkflowIntegrityConflictEvidence&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowIntegrityConflictEvidence);

}  // namespace morvane::schema_agent
