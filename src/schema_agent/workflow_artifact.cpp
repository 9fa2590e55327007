/*
 * Defines the codec for an artifact reference, which describes the artifact without carrying its
 * content.
 */
#include "schema_agent/workflow_artifact.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// No field is optional, so missing details appear as empty texts or a size of 0. The size is
// signed, unlike the unsigned sizes of file actions.
MORVANE_CBOR_DEFINE(AgentWorkflowArtifactReference,
    record<AgentWorkflowArtifactReference>("AgentWorkflowArtifactReference",
    field("artifact_id", &AgentWorkflowArtifactReference::artifact_id),
    field("object_ref", &AgentWorkflowArtifactReference::object_ref),
    field("digest", &AgentWorkflowArtifactReference::digest),
    field("media_type", &AgentWorkflowArtifactReference::media_type),
    field("size_bytes", &AgentWorkflowArtifactReference::size_bytes),
    field("retention_class", &AgentWorkflowArtifactReference::retention_class)));

}  // namespace morvane::schema_agent
