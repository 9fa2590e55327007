/*
 * The request and the state share owner, workflow and run ids, which is how a state is matched to
 * the request behind it. Executor id, execution epoch, pipeline hash and reducer version are also
 * held in both as independent copies, so changing one side leaves the other as it was.
 */
#pragma once
// A durable agent workflow run: the request that starts it and the state it is in. The
// records carry data only; status, counters and epochs get their meaning elsewhere.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_agent/workflow_harness.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_agent {

// Ticket, forge and parent links are not optional, so one that does not apply can only show as 0
// or empty text. The last three members can be truly absent.
struct AgentWorkflowRunRequest {
    std::string owner_id;
    std::string workflow_id;
    std::string run_id;
    std::string manifest_name;
    std::string pipeline_spec_name;
    std::string pipeline_spec_hash;
    std::string reducer_version;
    std::string reducer_artifact_digest;
    std::string conversation_id;
    std::string workspace_snapshot_id;
    std::uint64_t workspace_generation = 0;
    std::string workspace_manifest_digest;
    std::string harness_kind;  // free text
    std::string harness_version;
    std::string executor_profile;
    std::string executor_id;
    std::uint64_t execution_epoch = 0;
    std::string input_type_url;
    // Opaque here: input_type_url and input_digest describe these bytes but do not follow them, so
    // replace all three together.
    std::vector<std::uint8_t> input_bytes;
    std::string input_digest;
    std::int64_t requested_at_ms = 0;
    std::string parent_run_id;
    std::string resume_checkpoint_id;
    bool compatibility_shadow = false;
    std::int64_t ticket_id = 0;
    std::int64_t exec_claim_id = 0;
    std::string forge_repository;
    std::int64_t forge_issue_number = 0;
    std::int64_t forge_pr_number = 0;
    std::string head_branch;
    std::string head_sha;
    std::string base_sha;
    std::string issue_url;
    std::string pull_request_url;
    std::string source_submit_user_id;
    // An absent spec and a default-constructed one are different values, and equality tells them
    // apart.
    std::optional<AgentWorkflowHarnessSpec> harness_spec;
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    bool operator==(const AgentWorkflowRunRequest&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowRunRequest);

struct AgentWorkflowRunState {
    std::string owner_id;
    std::string workflow_id;
    std::string run_id;
    std::string causing_event_id;
    std::string causation_id;
    std::int32_t status = 0;
    std::uint64_t execution_epoch = 0;
    std::uint32_t step_ordinal = 0;
    std::uint32_t attempt = 0;
    std::uint32_t transition_rank = 0;
    std::uint32_t terminal_precedence = 0;
    std::string current_step_id;
    std::string current_command_id;
    std::string executor_id;
    std::string pipeline_spec_hash;
    std::string reducer_version;
    // Stored text, not recomputed when another member changes.
    std::string state_digest;
    // Kept apart from status: assigning either one leaves the other untouched, so a writer sets
    // both.
    bool terminal = false;
    bool quarantined = false;
    std::string detail;
    std::int64_t observed_at_ms = 0;
    std::string resolved_indeterminate_event_id;
    bool operator==(const AgentWorkflowRunState&) const = default;
};
MORVANE_CBOR_DECLARE(AgentWorkflowRunState);

}  // namespace morvane::schema_agent
