/*
 * Binds the wire names of the pod configuration and pod state fields to their members, in the
 * order the content hash sees them. Renaming, adding or moving a field therefore changes the hash
 * of records already stored.
 */
#include "schema_agent/dpod_profiles.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// Embedded in `repo_set`, so a change to these three names or their order also changes the hash of
// each configuration that lists a repository.
MORVANE_CBOR_DEFINE(RepoCheckout, record<RepoCheckout>("RepoCheckout",
    field("remote", &RepoCheckout::remote),
    field("checkout_path", &RepoCheckout::checkout_path),
    field("branch", &RepoCheckout::branch)));

MORVANE_CBOR_DEFINE(ReaperPolicy, record<ReaperPolicy>("ReaperPolicy",
    field("idle_window_ms", &ReaperPolicy::idle_window_ms),
    field("min_pod_age_ms", &ReaperPolicy::min_pod_age_ms)));

// Both timestamps are part of the hashed content, so saving identical settings with a new
// `updated_at_ms` gives a different hash.
MORVANE_CBOR_DEFINE(UserPodConfig, record<UserPodConfig>("UserPodConfig",
    field("user_id", &UserPodConfig::user_id),
    field("config_name", &UserPodConfig::config_name),
    field("repo_set", &UserPodConfig::repo_set),
    field("secret_scope", &UserPodConfig::secret_scope),
    field("model_defaults", &UserPodConfig::model_defaults),
    field("reaper_policy", &UserPodConfig::reaper_policy),
    field("pvc_ref", &UserPodConfig::pvc_ref),
    field("created_at_ms", &UserPodConfig::created_at_ms),
    field("updated_at_ms", &UserPodConfig::updated_at_ms)));

MORVANE_CBOR_DEFINE(Pod, record<Pod>("Pod",
    field("pod_id", &Pod::pod_id),
    field("owner_user", &Pod::owner_user),
    field("config_name", &Pod::config_name),
    field("lifecycle_state", &Pod::lifecycle_state),
    field("created_at_ms", &Pod::created_at_ms),
    field("last_transition_ms", &Pod::last_transition_ms)));

}  // namespace morvane::schema_agent
