/*
 * Each record is a plain value followed by a CBOR codec declaration, so records can be nested and
 * passed between encoder and executor without behaviour of their own. Defaulted equality compares
 * all members, so two reports that differ only in a duration or timestamp are unequal. The same
 * provider session reference is held in several of these records, and nothing here keeps the
 * copies in step.
 */
#pragma once
// What an executor observes and reports back into a workflow run: a shell command's
// outcome, harness hook events and a lost harness process, sessions and their provider
// cache, and checkpoints taken. Data only; nothing here parses the metadata or judges an
// outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_agent/workflow_artifact.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_agent {

// The defaults describe exit code 0, no signal and no output, so an unfilled payload compares
// equal to that of an instant, silent success.
struct ShellOutcomePayload {
    std::int32_t exit_code = 0;
    std::int32_t signal = 0;
    std::uint64_t duration_ms = 0;
    // One flag serves both streams and does not say which of them was cut.
    bool output_truncated = false;
    // Raw bytes rather than text, so output that is not valid UTF-8 can be held unchanged.
    std::vector<std::uint8_t> stdout_inline;
    std::vector<std::uint8_t> stderr_inline;
    std::vector<AgentWorkflowArtifactReference> artifact_refs;
    bool operator==(const ShellOutcomePayload&) const = default;
};
MORVANE_CBOR_DECLARE(ShellOutcomePayload);

struct HarnessObservationPayload {
    std::string hook_event;
    std::string session_id;
    std::string tool_use_id;
    std::string relative_cwd;
    std::string tool_name;
    std::string outcome;  // free text
    std::uint64_t duration_ms = 0;
    // Equality is textual: {"a":1} and {"a": 1} hold the same JSON but make two observations
    // unequal.
    std::string metadata_json;  // carried as text, never parsed here
    std::string last_assistant_message;
    bool operator==(const HarnessObservationPayload&) const = default;
};
MORVANE_CBOR_DECLARE(HarnessObservationPayload);

struct HarnessProcessLostPayload {
    std::uint32_t version = 0;
    std::uint64_t prior_execution_epoch = 0;
    std::string tmux_session_name;
    std::string send_input_command_id;
    std::string send_input_terminal_event_id;
    std::string last_harness_event_id;
    bool operator==(const HarnessProcessLostPayload&) const = default;
};
MORVANE_CBOR_DECLARE(HarnessProcessLostPayload);

struct ProviderCacheReuseObservation {
    std::string provider_session_ref;
    bool cache_reused = false;
    std::string observation_source;
    std::int64_t observed_at_ms = 0;
    bool operator==(const ProviderCacheReuseObservation&) const = default;
};
MORVANE_CBOR_DECLARE(ProviderCacheReuseObservation);

struct SessionObservationPayload {
    std::string session_name;
    std::string provider_session_ref;
    bool existed = false;
    // Absent means that no observation was attached, which differs from a present one whose
    // cache_reused is false. A present one repeats provider_session_ref, so a writer has to fill
    // both.
    std::optional<ProviderCacheReuseObservation> provider_cache_reuse_observation;
    bool operator==(const SessionObservationPayload&) const = default;
};
MORVANE_CBOR_DECLARE(SessionObservationPayload);

struct CheckpointObservationPayload {
    std::string checkpoint_id;
    std::string workspace_manifest_digest;
    std::uint64_t workspace_generation = 0;
    std::string provider_session_ref;
    std::vector<AgentWorkflowArtifactReference> artifact_refs;
    std::string checkpoint_digest;
    std::optional<AgentWorkflowArtifactReference> checkpoint_artifact;
    bool operator==(const CheckpointObservationPayload&) const = default;
};
MORVANE_CBOR_DECLARE(CheckpointObservationPayload);

// Flat where SessionObservationPayload nests an optional: only reuse_observation_available can
// separate an observed false or 0 from an untouched default.
struct ProviderCacheObservationPayload {
    std::string checkpoint_id;
    std::string provider_session_ref;
    std::uint64_t cache_age_ms = 0;
    bool cache_eligible = false;
    bool cache_reused_observed = false;
    bool reuse_observation_available = false;
    std::string reuse_observation_source;
    std::int64_t reuse_observed_at_ms = 0;
    bool operator==(const ProviderCacheObservationPayload&) const = default;
};
MORVANE_CBOR_DECLARE(ProviderCacheObservationPayload);

}  // namespace morvane::schema_agent
