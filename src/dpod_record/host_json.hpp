#pragma once
// JSON shapes of the host records: every field always written (an absent optional as
// null), read strictly (unknown keys skipped, repeated keys refused, null only for
// optionals, integers within range, absent keys at their defaults, no list or map of an
// answer longer than MAX_ASSIGNMENTS_PER_ANSWER).
//
//   json_record::to_json(request)                           // compact request bytes
//   json_record::from_json<HostHeartbeatResponse>(body)     // strict response reader

#include "dpod_record/host.hpp"
#include "json_record/reader.hpp"
#include "json_record/shape.hpp"
#include "json_record/writer.hpp"

namespace morvane::dpod_record {

constexpr auto json_shape(json_record::Of<HostHeartbeatRequest>) {
    using R = HostHeartbeatRequest;
    using json_record::field;
    return json_record::record<R>("HostHeartbeatRequest",
        field("name", &R::name),
        field("os", &R::os),
        field("arch", &R::arch),
        field("daemon_version", &R::daemon_version),
        field("docker_version", &R::docker_version),
        field("tailnet_name", &R::tailnet_name),
        field("max_dpods", &R::max_dpods),
        field("cpu_millis", &R::cpu_millis),
        field("mem_mib", &R::mem_mib),
        field("roles", &R::roles),
        field("enabled", &R::enabled),
        field("running_assignment_ids", &R::running_assignment_ids));
}

constexpr auto json_shape(json_record::Of<DpodHost>) {
    using R = DpodHost;
    using json_record::field;
    return json_record::record<R>("DpodHost",
        field("id", &R::id),
        field("owner_user_id", &R::owner_user_id),
        field("name", &R::name),
        field("os", &R::os),
        field("arch", &R::arch),
        field("daemon_version", &R::daemon_version),
        field("docker_version", &R::docker_version),
        field("tailnet_name", &R::tailnet_name),
        field("max_dpods", &R::max_dpods),
        field("cpu_millis", &R::cpu_millis),
        field("mem_mib", &R::mem_mib),
        field("roles", &R::roles).at_most(MAX_ASSIGNMENTS_PER_ANSWER),
        field("enabled", &R::enabled),
        field("running_assignment_ids", &R::running_assignment_ids).at_most(MAX_ASSIGNMENTS_PER_ANSWER),
        field("last_heartbeat_ms", &R::last_heartbeat_ms));
}

// Characters of an assignment's text read whole; a longer one is read cut, as its excerpt.
// Every such text is refused at planning well below it (the longest bound is 2,048 bytes),
// and no quote of one is longer (text::SHOWN_TEXT_CHARS), so a text cut while the answer
// is read is refused and quoted as the whole text would be, without the whole text ever
// being built or copied.
inline constexpr std::size_t ASSIGNMENT_TEXT_CHARS = 4096;

constexpr auto json_shape(json_record::Of<DpodHostAssignment>) {
    using R = DpodHostAssignment;
    using json_record::field;
    constexpr std::size_t cut = ASSIGNMENT_TEXT_CHARS;
    return json_record::record<R>("DpodHostAssignment",
        field("id", &R::id).cut_at(cut),
        field("host_id", &R::host_id).cut_at(cut),
        field("host_owner_user_id", &R::host_owner_user_id).cut_at(cut),
        field("tenant_id", &R::tenant_id).cut_at(cut),
        field("environment_id", &R::environment_id).cut_at(cut),
        field("env_owner_user_id", &R::env_owner_user_id).cut_at(cut),
        field("instance_name", &R::instance_name).cut_at(cut),
        field("image", &R::image).cut_at(cut),
        field("sidecar_image", &R::sidecar_image).cut_at(cut),
        field("cpu_millis", &R::cpu_millis),
        field("mem_mib", &R::mem_mib),
        field("desired", &R::desired).cut_at(cut),
        field("generation", &R::generation),
        field("relay_tailnet_name", &R::relay_tailnet_name).cut_at(cut),
        field("tailnet_login_server", &R::tailnet_login_server).cut_at(cut),
        field("sidecar_auth_key", &R::sidecar_auth_key).cut_at(cut),
        field("bootstrap_nonce", &R::bootstrap_nonce).cut_at(cut),
        field("updated_ms", &R::updated_ms),
        field("home_tailnet_name", &R::home_tailnet_name).cut_at(cut),
        field("platform", &R::platform).cut_at(cut));
}

constexpr auto json_shape(json_record::Of<HomeBuilderTunnel>) {
    using R = HomeBuilderTunnel;
    using json_record::field;
    return json_record::record<R>("HomeBuilderTunnel",
        field("ssh_host", &R::ssh_host),
        field("ssh_port", &R::ssh_port),
        field("user", &R::user),
        field("client_key", &R::client_key),
        field("host_public_key", &R::host_public_key),
        field("auth_target", &R::auth_target),
        field("repo_token", &R::repo_token));
}

constexpr auto json_shape(json_record::Of<HomeBuilderPublish>) {
    using R = HomeBuilderPublish;
    using json_record::field;
    return json_record::record<R>("HomeBuilderPublish",
        field("docker_config_json", &R::docker_config_json),
        field("env", &R::env).at_most(MAX_ASSIGNMENTS_PER_ANSWER));
}

constexpr auto json_shape(json_record::Of<HostHeartbeatResponse>) {
    using R = HostHeartbeatResponse;
    using json_record::field;
    return json_record::record<R>("HostHeartbeatResponse",
        field("host", &R::host),
        field("assignments", &R::assignments).at_most(MAX_ASSIGNMENTS_PER_ANSWER),
        field("builder_tunnel", &R::builder_tunnel),
        field("builder_publish", &R::builder_publish));
}

}  // namespace morvane::dpod_record
