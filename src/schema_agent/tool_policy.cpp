/*
 * Defines the codecs for the tool policy and the commands that change it. A `ToolPolicySet` nests
 * an optional `PolicyConfig`, which nests an optional `Kind`, which holds one of the three policy
 * records.
 */
#include "schema_agent/tool_policy.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

MORVANE_CBOR_DEFINE(AllowAll, record<AllowAll>("AllowAll"));

MORVANE_CBOR_DEFINE(DenyAll, record<DenyAll>("DenyAll"));

// An absent `override_deadline_ms` is distinct from a present 0.
MORVANE_CBOR_DEFINE(AllowList, record<AllowList>("AllowList",
    field("allowed_tools", &AllowList::allowed_tools),
    field("daily_cap_usd_cents", &AllowList::daily_cap_usd_cents),
    field("override_deadline_ms", &AllowList::override_deadline_ms)));

namespace policy_config {
// The numbers follow the order of the header's variant, so 2 must stay `AllowList`.
MORVANE_CBOR_DEFINE(Kind, variants<Kind>("Kind",
    newtype<0>("AllowAll"),
    newtype<1>("DenyAll"),
    newtype<2>("AllowList")));
}  // namespace policy_config

MORVANE_CBOR_DEFINE(PolicyConfig, record<PolicyConfig>("PolicyConfig",
    field("kind", &PolicyConfig::kind)));

// `config` is optional, giving three states to tell apart: no config, a config without a kind, and
// a config with one.
MORVANE_CBOR_DEFINE(ToolPolicySet, record<ToolPolicySet>("ToolPolicySet",
    field("tenant_id", &ToolPolicySet::tenant_id),
    field("config", &ToolPolicySet::config),
    field("actor", &ToolPolicySet::actor)));

MORVANE_CBOR_DEFINE(ToolPolicyRetentionSet, record<ToolPolicyRetentionSet>("ToolPolicyRetentionSet",
    field("tenant_id", &ToolPolicyRetentionSet::tenant_id),
    field("days", &ToolPolicyRetentionSet::days),
    field("actor", &ToolPolicyRetentionSet::actor)));

MORVANE_CBOR_DEFINE(ToolPolicyAllowlistCapSet, record<ToolPolicyAllowlistCapSet>("ToolPolicyAllowlistCapSet",
    field("tenant_id", &ToolPolicyAllowlistCapSet::tenant_id),
    field("cap", &ToolPolicyAllowlistCapSet::cap),
    field("actor", &ToolPolicyAllowlistCapSet::actor)));

}  // namespace morvane::schema_agent
