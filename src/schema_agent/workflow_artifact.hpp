#pragma once
// A reference to a stored artifact of a workflow run. Journal events, shell outcomes and
// checkpoint observations embed lists of them and optional single ones.

#include <cstdint>
#include <string>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct AgentWorkflowArtifactReference {
    std::string artifact_id;
    std::string object_ref;
    std::string digest;      // text, as given
    std::string media_type;
    std::int64_t size_bytes = 0;
    std::string retention_class;  // free text
    bool operator==(const AgentWorkflowArtifactReference&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowArtifactReference);

}  // namespace morvane::schema_agent
