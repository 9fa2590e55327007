/*
 * Maps the text input record to CBOR under the single key "text".
 */
#include "schema_agent/workflow_text_input.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

MORVANE_CBOR_DEFINE(AgentWorkflowTextInput, record<AgentWorkflowTextInput>("AgentWorkflowTextInput",
    field("text", &AgentWorkflowTextInput::text)));

}  // namespace morvane::schema_agent
