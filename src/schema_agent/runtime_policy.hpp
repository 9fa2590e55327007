#pragma once
// The runtime policy of an agent d-pod: four optional settings, always written (null when
// absent), and three optional name lists, left out when absent. A present empty list
// differs from an absent one and is written as such. Nothing here enforces the policy.

#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct AgentRuntimePolicy {
    std::optional<std::string> cluster_access;
    std::optional<std::string> egress;
    std::optional<std::string> forge;
    std::optional<std::string> codex_sandbox;
    std::optional<std::vector<std::string>> datasets;
    std::optional<std::vector<std::string>> vault_items;
    std::optional<std::vector<std::string>> denied_tools;
    bool operator==(const AgentRuntimePolicy&) const = default;
};
MORVANE_CBOR_DECLARE(AgentRuntimePolicy);

}  // namespace morvane::schema_agent
