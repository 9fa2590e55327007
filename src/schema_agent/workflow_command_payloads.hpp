#pragma once
// The bodies a workflow command carries, encoded, in its payload bytes; its type URL says
// which one. A payload's bytes do not name its type: read as another payload, a map gives
// the fields the two share by name and defaults for the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_agent/workflow_harness.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct ExecShellPayload {
    std::string relative_cwd;
    std::string command;
    std::vector<std::string> argv;
    std::uint64_t timeout_ms = 0;
    std::vector<std::string> allowed_env_keys;
    std::vector<std::string> secret_refs;
    std::uint64_t output_limit_bytes = 0;
    bool operator==(const ExecShellPayload&) const = default;
};
MORVANE_CBOR_DECLARE(ExecShellPayload);

struct EnsureSessionPayload {
    std::string session_name;
    std::string relative_cwd;
    std::string harness_kind;  // free text
    std::string resume_session_id;
    std::optional<AgentWorkflowHarnessSpec> harness_spec;
    bool operator==(const EnsureSessionPayload&) const = default;
};
MORVANE_CBOR_DECLARE(EnsureSessionPayload);

struct SendInputPayload {
    std::string session_name;
    std::string input;
    std::string input_id;
    bool operator==(const SendInputPayload&) const = default;
};
MORVANE_CBOR_DECLARE(SendInputPayload);

struct StopSessionPayload {
    std::string session_name;
    std::uint64_t grace_ms = 0;
    bool operator==(const StopSessionPayload&) const = default;
};
MORVANE_CBOR_DECLARE(StopSessionPayload);

struct CheckpointPayload {
    std::string checkpoint_id;
    std::uint64_t workspace_generation = 0;
    std::string session_name;
    std::string workspace_manifest_digest;
    bool operator==(const CheckpointPayload&) const = default;
};
MORVANE_CBOR_DECLARE(CheckpointPayload);

struct ResumeRunPayload {
    std::string checkpoint_id;
    std::uint64_t new_epoch = 0;
    std::string provider_session_ref;
    std::string target_executor_id;
    bool operator==(const ResumeRunPayload&) const = default;
};
MORVANE_CBOR_DECLARE(ResumeRunPayload);

struct CancelAttemptPayload {
    std::string target_command_id;
    std::uint64_t grace_ms = 0;
    bool operator==(const CancelAttemptPayload&) const = default;
};
MORVANE_CBOR_DECLARE(CancelAttemptPayload);

struct ResolveIndeterminatePayload {
    std::string target_command_id;
    std::int32_t resolution = 0;  // a plain code, no names
    bool operator==(const ResolveIndeterminatePayload&) const = default;
};
MORVANE_CBOR_DECLARE(ResolveIndeterminatePayload);

}  // namespace morvane::schema_agent
