#pragma once
// How a workflow run launches its agent harness process: program, arguments, environment,
// secret references (never their values), working directory and where the program comes
// from. Stored as given; nothing here checks paths, names or kinds.

#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct AgentWorkflowHarnessEnv {
    std::string name;
    std::string value;
    bool operator==(const AgentWorkflowHarnessEnv&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowHarnessEnv);

struct AgentWorkflowHarnessSpec {
    std::string command;
    std::vector<std::string> args;
    std::vector<AgentWorkflowHarnessEnv> env;
    std::vector<std::string> secret_refs;
    std::string relative_cwd;
    std::string adapter_kind;        // free text
    std::string binary_source_kind;  // free text
    std::string binary_source_ref;
    std::string profile;
    bool verified_prompt_input = false;
    bool operator==(const AgentWorkflowHarnessSpec&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowHarnessSpec);

}  // namespace morvane::schema_agent
