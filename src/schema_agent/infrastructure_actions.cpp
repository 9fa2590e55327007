/*
 * Gives each proposed infrastructure action its codec: a record name plus a list pairing wire keys
 * with struct members. The records are independent of one another and become the payloads of the
 * `Action` variant, which picks one by its index. The key strings are the contract with stored and
 * transmitted data, so a member can be renamed freely while its string must stay.
 */
#include "schema_agent/infrastructure_actions.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// Every field is always written; absent optionals as null.
MORVANE_CBOR_DEFINE(ShellCommandAction, record<ShellCommandAction>("ShellCommandAction",
    field("command", &ShellCommandAction::command),
    field("working_directory", &ShellCommandAction::working_directory),
    field("environment", &ShellCommandAction::environment),
    field("target_host", &ShellCommandAction::target_host),
    field("is_destructive", &ShellCommandAction::is_destructive),
    field("purpose", &ShellCommandAction::purpose)));

// The size and hash are carried as supplied and are not derived from `content_preview`. Only
// `diff` may be null, and null is distinct from an empty diff.
MORVANE_CBOR_DEFINE(FileWriteAction, record<FileWriteAction>("FileWriteAction",
    field("path", &FileWriteAction::path),
    field("content_preview", &FileWriteAction::content_preview),
    field("content_size_bytes", &FileWriteAction::content_size_bytes),
    field("content_hash", &FileWriteAction::content_hash),
    field("is_new_file", &FileWriteAction::is_new_file),
    field("diff", &FileWriteAction::diff)));

// No field is optional, so a `size_bytes` of 0 reads the same whether it was measured or never
// set.
MORVANE_CBOR_DEFINE(FileDeleteAction, record<FileDeleteAction>("FileDeleteAction",
    field("path", &FileDeleteAction::path),
    field("is_directory", &FileDeleteAction::is_directory),
    field("size_bytes", &FileDeleteAction::size_bytes),
    field("recoverable", &FileDeleteAction::recoverable),
    field("purpose", &FileDeleteAction::purpose)));

// `files_changed` compares in order, so the lists a, b and b, a make unequal commits. `full_diff`
// is null when only the summary is given.
MORVANE_CBOR_DEFINE(GitCommitAction, record<GitCommitAction>("GitCommitAction",
    field("repository", &GitCommitAction::repository),
    field("branch", &GitCommitAction::branch),
    field("commit_message", &GitCommitAction::commit_message),
    field("files_changed", &GitCommitAction::files_changed),
    field("diff_summary", &GitCommitAction::diff_summary),
    field("full_diff", &GitCommitAction::full_diff)));

// `force_push` is written even when false, so a reader sees an explicit value for an ordinary
// push.
MORVANE_CBOR_DEFINE(GitPushAction, record<GitPushAction>("GitPushAction",
    field("repository", &GitPushAction::repository),
    field("branch", &GitPushAction::branch),
    field("remote", &GitPushAction::remote),
    field("commit_ids", &GitPushAction::commit_ids),
    field("force_push", &GitPushAction::force_push)));

// The key is "namespace", but that is a C++ keyword, so the member has a trailing underscore. The
// string is what readers match, so the underscore must not be copied into it.
MORVANE_CBOR_DEFINE(KubeApplyAction, record<KubeApplyAction>("KubeApplyAction",
    field("cluster", &KubeApplyAction::cluster),
    field("namespace", &KubeApplyAction::namespace_),
    field("resource_kind", &KubeApplyAction::resource_kind),
    field("resource_name", &KubeApplyAction::resource_name),
    field("manifest_yaml", &KubeApplyAction::manifest_yaml),
    field("diff", &KubeApplyAction::diff)));

// Starts with the same four keys as the apply record but is a separate kind, index 22 against 7 in
// `Action`. `cascade` is false unless set.
MORVANE_CBOR_DEFINE(KubeDeleteAction, record<KubeDeleteAction>("KubeDeleteAction",
    field("cluster", &KubeDeleteAction::cluster),
    field("namespace", &KubeDeleteAction::namespace_),
    field("resource_kind", &KubeDeleteAction::resource_kind),
    field("resource_name", &KubeDeleteAction::resource_name),
    field("cascade", &KubeDeleteAction::cascade),
    field("purpose", &KubeDeleteAction::purpose)));

// `old_value` is a plain text, so a record that did not exist before and one whose value was empty
// look alike here.
MORVANE_CBOR_DEFINE(DnsChangeAction, record<DnsChangeAction>("DnsChangeAction",
    field("domain", &DnsChangeAction::domain),
    field("record_type", &DnsChangeAction::record_type),
    field("record_name", &DnsChangeAction::record_name),
    field("old_value", &DnsChangeAction::old_value),
    field("new_value", &DnsChangeAction::new_value),
    field("dns_provider", &DnsChangeAction::dns_provider)));

// `schedule` passes through as unparsed text. `enabled` defaults to false, so a job built without
// setting it is proposed as disabled.
MORVANE_CBOR_DEFINE(CronJobAction, record<CronJobAction>("CronJobAction",
    field("name", &CronJobAction::name),
    field("schedule", &CronJobAction::schedule),
    field("command", &CronJobAction::command),
    field("purpose", &CronJobAction::purpose),
    field("enabled", &CronJobAction::enabled)));

// Holds the names of the changed keys and has no field for their values, so the new secret
// contents are not part of the proposal.
MORVANE_CBOR_DEFINE(SecretUpdateAction, record<SecretUpdateAction>("SecretUpdateAction",
    field("secret_name", &SecretUpdateAction::secret_name),
    field("namespace", &SecretUpdateAction::namespace_),
    field("keys_changed", &SecretUpdateAction::keys_changed),
    field("purpose", &SecretUpdateAction::purpose)));

// The last four fields are independent optionals. A grant with only `rbac_role` set writes null
// for the duration, the SSH key and the API key name, then the role.
MORVANE_CBOR_DEFINE(AccessGrantAction, record<AccessGrantAction>("AccessGrantAction",
    field("target_system", &AccessGrantAction::target_system),
    field("principal", &AccessGrantAction::principal),
    field("resource", &AccessGrantAction::resource),
    field("privilege_level", &AccessGrantAction::privilege_level),
    field("duration_hours", &AccessGrantAction::duration_hours),
    field("ssh_key", &AccessGrantAction::ssh_key),
    field("api_key_name", &AccessGrantAction::api_key_name),
    field("rbac_role", &AccessGrantAction::rbac_role)));

// No field is optional, so unset counts are written as 0 and unset texts as empty. As texts,
// hourly rates of "1.5" and "1.50" are unequal although they name the same amount.
MORVANE_CBOR_DEFINE(CloudComputeAction, record<CloudComputeAction>("CloudComputeAction",
    field("provider", &CloudComputeAction::provider),
    field("instance_type", &CloudComputeAction::instance_type),
    field("gpu_type", &CloudComputeAction::gpu_type),
    field("gpu_count", &CloudComputeAction::gpu_count),
    field("disk_gb", &CloudComputeAction::disk_gb),
    field("hourly_rate", &CloudComputeAction::hourly_rate),
    field("max_duration_hours", &CloudComputeAction::max_duration_hours),
    field("max_total_spend", &CloudComputeAction::max_total_spend),
    field("image", &CloudComputeAction::image),
    field("ssh_key_id", &CloudComputeAction::ssh_key_id),
    field("region", &CloudComputeAction::region)));

}  // namespace morvane::schema_agent
