/*
 * Maps the agent runtime policy to its wire record, with two different treatments of absent
 * fields.
 */
#include "schema_agent/runtime_policy.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// With nothing set, the four leading keys appear with null; setting `datasets` to an empty list
// adds a fifth key.
MORVANE_CBOR_DEFINE(AgentRuntimePolicy, record<AgentRuntimePolicy>("AgentRuntimePolicy",
    field("cluster_access", &AgentRuntimePolicy::cluster_access),
    field("egress", &AgentRuntimePolicy::egress),
    field("forge", &AgentRuntimePolicy::forge),
    field("codex_sandbox", &AgentRuntimePolicy::codex_sandbox),
    field("datasets", &AgentRuntimePolicy::datasets).skip_if_none(),
    field("vault_items", &AgentRuntimePolicy::vault_items).skip_if_none(),
    field("denied_tools", &AgentRuntimePolicy::denied_tools).skip_if_none()));

}  // namespace morvane::schema_agent
