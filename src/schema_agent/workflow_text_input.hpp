#pragma once
// Plain text handed to a workflow run as its input.

#include <string>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct AgentWorkflowTextInput {
    std::string text;
    bool operator==(const AgentWorkflowTextInput&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowTextInput);

}  // namespace morvane::schema_agent
