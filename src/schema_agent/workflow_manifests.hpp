/*
 * Holds plain value records that describe work to run and, for a standing executor, what came of
 * it. A CI manifest owns its steps by value, so copying or comparing one covers the steps too, in
 * their order. Members start at zero, false or empty, and nothing here validates or cross-checks
 * them; a producer must fill in what its consumer relies on.
 */
#pragma once
// Workflow manifests: the CI workflow of a change with its ordered steps, the manifest of
// an executor workflow and the outcome of a standing executor. `kind`, `mode`, `route` and
// `retry_class` are plain codes without names.

#include <cstdint>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

// Six members, from relative_cwd and argv to output_limit_bytes, match ExecShellPayload in name
// and type, but a step has no separate command string.
struct AgentCiWorkflowStep {
    std::string step_id;
    // Stored beside the step's place in the manifest's list, and nothing keeps the two equal:
    // steps[0] may hold ordinal 3.
    std::uint32_t ordinal = 0;
    std::string name;
    std::int32_t kind = 0;
    // Kept as given; nothing here checks that an entry matches another step or that the steps form
    // no cycle.
    std::vector<std::string> needs;
    // A default-built step is disabled, so a producer must set this to true.
    bool enabled = false;
    std::string relative_cwd;
    std::vector<std::string> argv;
    std::uint64_t timeout_ms = 0;
    std::int32_t retry_class = 0;
    std::vector<std::string> allowed_env_keys;
    std::vector<std::string> secret_refs;
    std::uint64_t output_limit_bytes = 0;
    std::string unit_name;
    std::string publisher_id;
    std::string status_context;
    std::string detail;
    bool operator==(const AgentCiWorkflowStep&) const = default;
};
MORVANE_CBOR_DECLARE(AgentCiWorkflowStep);

struct AgentCiWorkflowManifest {
    std::uint32_t version = 0;
    std::int32_t mode = 0;
    std::string repository;
    // For this and the numeric ids below, 0 is also the default, so an id of 0 cannot be told from
    // one left unset.
    std::int64_t ticket_id = 0;
    std::int64_t exec_claim_id = 0;
    std::int64_t forge_issue_number = 0;
    std::int64_t forge_pr_number = 0;
    std::string issue_url;
    std::string pull_request_url;
    std::string conversation_id;
    std::string base_branch;
    std::string base_sha;
    std::string head_branch;
    std::string head_sha;
    std::string ci_plan_digest;
    std::vector<std::string> changed_files;
    std::vector<AgentCiWorkflowStep> steps;  // in order
    bool publish_requested = false;
    std::string actions_bypass_marker;
    std::int64_t created_at_ms = 0;
    bool operator==(const AgentCiWorkflowManifest&) const = default;
};
MORVANE_CBOR_DECLARE(AgentCiWorkflowManifest);

// Shares exec_claim_id, standing_action, repository, branch and expected_head_sha with
// AgentExecutorStandingOutcome, same names and types, so a consumer can match an outcome to its
// manifest.
struct AgentExecutorWorkflowManifest {
    std::int32_t kind = 0;
    std::string prompt;
    std::int64_t exec_claim_id = 0;
    std::string ticket_id;  // text here, unlike the CI manifest's
    std::vector<std::string> related_ticket_ids;
    std::int64_t issue_id = 0;
    std::string branch;
    std::string claim_profile;
    std::string standing_type;
    std::string standing_action;
    std::string trigger_context;
    bool local_ci = false;
    bool des_ci = false;
    std::string repository;
    std::string dispatch_summary;
    std::int64_t created_at_ms = 0;
    std::string expected_head_sha;
    bool manual_dispatch = false;
    bool operator==(const AgentExecutorWorkflowManifest&) const = default;
};
MORVANE_CBOR_DECLARE(AgentExecutorWorkflowManifest);

// Carries no creation time or workflow id; the members shared with the executor manifest are what
// link it back.
struct AgentExecutorStandingOutcome {
    std::uint32_t version = 0;
    std::int32_t route = 0;
    std::string issue_title;
    std::string issue_body;
    std::string summary;
    std::int64_t exec_claim_id = 0;
    std::string standing_action;
    std::string repository;
    std::string branch;
    std::string expected_head_sha;
    bool operator==(const AgentExecutorStandingOutcome&) const = default;
};
MORVANE_CBOR_DECLARE(AgentExecutorStandingOutcome);

}  // namespace morvane::schema_agent
