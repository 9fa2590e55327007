#pragma once
// Proposed infrastructure actions awaiting a human approval: shell commands, file writes
// and deletions, git commits and pushes, cluster applies and deletes, DNS changes, cron
// jobs, secret updates, access grants and cloud compute rentals. Each is the payload of
// one proposed-action kind; nothing here runs, checks or compares what they describe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct ShellCommandAction {
    std::string command;
    std::string working_directory;
    std::map<std::string, std::string> environment;
    std::string target_host;
    bool is_destructive = false;
    std::string purpose;
    bool operator==(const ShellCommandAction&) const = default;
};
MORVANE_CBOR_DECLARE(ShellCommandAction);

// `content_hash` holds whatever bytes it was given, written as an array of integers.
struct FileWriteAction {
    std::string path;
    std::string content_preview;
    std::uint64_t content_size_bytes = 0;
    std::vector<std::uint8_t> content_hash;
    bool is_new_file = false;
    std::optional<std::string> diff;
    bool operator==(const FileWriteAction&) const = default;
};
MORVANE_CBOR_DECLARE(FileWriteAction);

struct FileDeleteAction {
    std::string path;
    bool is_directory = false;
    std::uint64_t size_bytes = 0;
    bool recoverable = false;
    std::string purpose;
    bool operator==(const FileDeleteAction&) const = default;
};
MORVANE_CBOR_DECLARE(FileDeleteAction);

struct GitCommitAction {
    std::string repository;
    std::string branch;
    std::string commit_message;
    std::vector<std::string> files_changed;
    std::string diff_summary;
    std::optional<std::string> full_diff;
    bool operator==(const GitCommitAction&) const = default;
};
MORVANE_CBOR_DECLARE(GitCommitAction);

struct GitPushAction {
    std::string repository;
    std::string branch;
    std::string remote;
    std::vector<std::string> commit_ids;
    bool force_push = false;
    bool operator==(const GitPushAction&) const = default;
};
MORVANE_CBOR_DECLARE(GitPushAction);

struct KubeApplyAction {
    std::string cluster;
    std::string namespace_;
    std::string resource_kind;
    std::string resource_name;
    std::string manifest_yaml;
    std::optional<std::string> diff;
    bool operator==(const KubeApplyAction&) const = default;
};
MORVANE_CBOR_DECLARE(KubeApplyAction);

struct KubeDeleteAction {
    std::string cluster;
    std::string namespace_;
    std::string resource_kind;
    std::string resource_name;
    bool cascade = false;
    std::string purpose;
    bool operator==(const KubeDeleteAction&) const = default;
};
MORVANE_CBOR_DECLARE(KubeDeleteAction);

// `record_type` is free text, not a code; `old_value` is always written, empty or not.
struct DnsChangeAction {
    std::string domain;
    std::string record_type;
    std::string record_name;
    std::string old_value;
    std::string new_value;
    std::string dns_provider;
    bool operator==(const DnsChangeAction&) const = default;
};
MORVANE_CBOR_DECLARE(DnsChangeAction);

struct CronJobAction {
    std::string name;
    std::string schedule;
    std::string command;
    std::string purpose;
    bool enabled = false;
    bool operator==(const CronJobAction&) const = default;
};
MORVANE_CBOR_DECLARE(CronJobAction);

struct SecretUpdateAction {
    std::string secret_name;
    std::string namespace_;
    std::vector<std::string> keys_changed;
    std::string purpose;
    bool operator==(const SecretUpdateAction&) const = default;
};
MORVANE_CBOR_DECLARE(SecretUpdateAction);

// A `duration_hours` of 0 is present and distinct from an absent one.
struct AccessGrantAction {
    std::string target_system;
    std::string principal;
    std::string resource;
    std::string privilege_level;
    std::optional<std::uint32_t> duration_hours;
    std::optional<std::string> ssh_key;
    std::optional<std::string> api_key_name;
    std::optional<std::string> rbac_role;
    bool operator==(const AccessGrantAction&) const = default;
};
MORVANE_CBOR_DECLARE(AccessGrantAction);

// The money amounts `hourly_rate` and `max_total_spend` are texts, never numbers.
struct CloudComputeAction {
    std::string provider;
    std::string instance_type;
    std::string gpu_type;
    std::uint32_t gpu_count = 0;
    std::uint32_t disk_gb = 0;
    std::string hourly_rate;
    std::uint32_t max_duration_hours = 0;
    std::string max_total_spend;
    std::string image;
    std::string ssh_key_id;
    std::string region;
    bool operator==(const CloudComputeAction&) const = default;
};
MORVANE_CBOR_DECLARE(CloudComputeAction);

}  // namespace morvane::schema_agent
