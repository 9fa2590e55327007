#pragma once
// The records the host exchanges with the control plane once per turn: the heartbeat
// it sends, and the host record, d-pod assignments and home-builder inputs it gets back.
// Fields are in wire order; the JSON shape of each record is declared in host_json.hpp.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morvane::dpod_record {

// The most assignments one heartbeat answer may carry: far more d-pods than any host runs,
// and few enough that a turn's records, plan, log and status stay small. An answer with
// more is refused whole, before any assignment is built from it. The answer's other lists
// and maps (the host record's roles and running ids, the publishing `env`) are held to the
// same number: none comes near it, and each of their entries costs many times the bytes
// it takes in the answer.
inline constexpr std::size_t MAX_ASSIGNMENTS_PER_ANSWER = 1000;

// What this host tells the control plane about itself.
struct HostHeartbeatRequest {
    std::string name;
    std::string os;
    std::string arch;
    std::string daemon_version;
    std::optional<std::string> docker_version;
    std::optional<std::string> tailnet_name;
    std::uint32_t max_dpods = 0;  // d-pods offered; 0 without a usable Docker engine
    std::uint64_t cpu_millis = 0;
    std::uint64_t mem_mib = 0;
    std::vector<std::string> roles;
    bool enabled = false;
    std::vector<std::string> running_assignment_ids;  // sorted, each once

    bool operator==(const HostHeartbeatRequest&) const = default;
};

// The control plane's record of this host.
struct DpodHost {
    std::string id;
    std::string owner_user_id;
    std::string name;
    std::string os;
    std::string arch;
    std::string daemon_version;
    std::optional<std::string> docker_version;
    std::optional<std::string> tailnet_name;
    std::uint32_t max_dpods = 0;
    std::uint64_t cpu_millis = 0;
    std::uint64_t mem_mib = 0;
    std::vector<std::string> roles;
    bool enabled = false;
    std::vector<std::string> running_assignment_ids;
    std::int64_t last_heartbeat_ms = 0;

    bool operator==(const DpodHost&) const = default;
};

// One d-pod placed on this host. `sidecar_auth_key` and `bootstrap_nonce` are
// credentials: they go into containers, never into logs or the status file.
struct DpodHostAssignment {
    std::string id;
    std::string host_id;
    std::string host_owner_user_id;
    std::string tenant_id;
    std::string environment_id;
    std::string env_owner_user_id;
    std::string instance_name;
    std::string image;
    std::string sidecar_image;  // empty: same as `image`
    std::uint64_t cpu_millis = 0;
    std::uint64_t mem_mib = 0;
    std::string desired;  // "running" or "stopped"
    std::int64_t generation = 0;
    std::string relay_tailnet_name;
    std::string tailnet_login_server;
    std::optional<std::string> sidecar_auth_key;
    std::optional<std::string> bootstrap_nonce;
    std::int64_t updated_ms = 0;
    std::string home_tailnet_name;
    std::string platform;  // empty: "linux/amd64"

    bool operator==(const DpodHostAssignment&) const = default;
};

// The ssh reverse tunnel through which the home builder is reached. `client_key` and
// `repo_token` are credentials.
struct HomeBuilderTunnel {
    std::string ssh_host;
    std::uint16_t ssh_port = 0;
    std::string user;
    std::string client_key;
    std::string host_public_key;
    std::string auth_target;
    std::optional<std::string> repo_token;

    bool operator==(const HomeBuilderTunnel&) const = default;
};

// Registry inputs for pulling assigned images.
struct HomeBuilderPublish {
    std::string docker_config_json;
    std::map<std::string, std::string> env;

    bool operator==(const HomeBuilderPublish&) const = default;
};

struct HostHeartbeatResponse {
    DpodHost host;
    std::vector<DpodHostAssignment> assignments;
    std::optional<HomeBuilderTunnel> builder_tunnel;
    std::optional<HomeBuilderPublish> builder_publish;

    bool operator==(const HostHeartbeatResponse&) const = default;
};

}  // namespace morvane::dpod_record
