#pragma once
// Stored d-pod data: a user's pod configuration (the repositories to check out, model
// defaults, an optional reaper policy) and the state of one pod. Both are stored records
// (see stored_records.hpp); their only encoded form is the value tree their content hash
// is taken over, written with every field in this order, absent optionals as null.
// Nothing here checks out a repository, reaps a pod or reads a lifecycle code.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

struct RepoCheckout {
    std::string remote;
    std::string checkout_path;
    std::string branch;
    bool operator==(const RepoCheckout&) const = default;
};
MORVANE_CBOR_DECLARE(RepoCheckout);

struct ReaperPolicy {
    std::int64_t idle_window_ms = 0;
    std::int64_t min_pod_age_ms = 0;
    bool operator==(const ReaperPolicy&) const = default;
};
MORVANE_CBOR_DECLARE(ReaperPolicy);

// Identified by "{user_id}::{config_name}"; its time is `updated_at_ms`. `repo_set` keeps
// its order in the hash, `model_defaults` does not matter.
struct UserPodConfig {
    std::string user_id;
    std::string config_name;
    std::vector<RepoCheckout> repo_set;
    std::string secret_scope;
    std::map<std::string, std::string> model_defaults;
    std::optional<ReaperPolicy> reaper_policy;
    std::optional<std::string> pvc_ref;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    bool operator==(const UserPodConfig&) const = default;
};
MORVANE_CBOR_DECLARE(UserPodConfig);

// Identified by `pod_id`; its time is `last_transition_ms`.
struct Pod {
    std::string pod_id;
    std::string owner_user;
    std::string config_name;
    std::int32_t lifecycle_state = 0;
    std::int64_t created_at_ms = 0;
    std::int64_t last_transition_ms = 0;
    bool operator==(const Pod&) const = default;
};
MORVANE_CBOR_DECLARE(Pod);

}  // namespace morvane::schema_agent
