/*
 * Binds the harness launch description and its environment entries to CBOR keys; the spec nests a
 * list of entries, and EnsureSessionPayload in turn nests the spec, so a changed key here also
 * changes that command's body.
 */
#include "schema_agent/workflow_harness.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// Entries form a list, not a map, so a repeated name survives with both values, in order.
MORVANE_CBOR_DEFINE(AgentWorkflowHarnessEnv, record<AgentWorkflowHarnessEnv>("AgentWorkflowHarnessEnv",
    field("name", &AgentWorkflowHarnessEnv::name),
    field("value", &AgentWorkflowHarnessEnv::value)));

// A map without verified_prompt_input reads back as false.
MORVANE_CBOR_DEFINE(AgentWorkflowHarnessSpec, record<AgentWorkflowHarnessSpec>("AgentWorkflowHarnessSpec",
    field("command", &AgentWorkflowHarnessSpec::command),
    field("args", &AgentWorkflowHarnessSpec::args),
    field("env", &AgentWorkflowHarnessSpec::env),
    field("secret_refs", &AgentWorkflowHarnessSpec::secret_refs),
    field("relative_cwd", &AgentWorkflowHarnessSpec::relative_cwd),
    field("adapter_kind", &AgentWorkflowHarnessSpec::adapter_kind),
    field("binary_source_kind", &AgentWorkflowHarnessSpec::binary_source_kind),
    field("binary_source_ref", &AgentWorkflowHarnessSpec::binary_source_ref),
    field("profile", &AgentWorkflowHarnessSpec::profile),
    field("verified_prompt_input", &AgentWorkflowHarnessSpec::verified_prompt_input)));

}  // namespace morvane::schema_agent
