/*
 * Turns an assignment into the full description of one of its two containers, the agent or its
 * home sidecar, along with the volume names they use. Nothing is validated here: texts go straight
 * into names, labels, binds and environment entries, so the assignment must already have passed
 * its bounds. The two specs have to agree on container names, nonce and private network, which is
 * why both are derived from the same assignment in one function.
 */
#include "host_core/plan/container_config.hpp"

#include <fmt/format.h>

#include "dpod_record/naming.hpp"
#include "host_core/docker/home_relay_program.hpp"
#include "host_core/plan/labels.hpp"
#include "text/text.hpp"

namespace morvane::host_core::plan {

namespace naming = dpod_record;

// Both containers run the same program text; with "python3 -c" the word after it arrives as
// sys.argv[1] and selects the role.
std::vector<std::string> relay_command(std::string_view role_word) {
    return {"python3", "-c", std::string(docker::HOME_RELAY_PROGRAM), std::string(role_word)};
}

// Keyed by environment, not assignment, so a later assignment of the same environment gets the
// same volume; tailnet_volume is keyed by assignment instead.
std::string home_volume(std::string_view environment_id) {
    return fmt::format("mv-dpod-{}-home", env_slug(environment_id));
}

std::string workdir_volume(std::string_view environment_id) {
    return fmt::format("mv-dpod-{}-workdir", env_slug(environment_id));
}

std::string tailnet_volume(std::string_view assignment_id) {
    return fmt::format("mv-dpod-{}-tailnet", naming::assignment_short(assignment_id));
}

ContainerSpec container_spec(const dpod_record::DpodHostAssignment& a, Role role, const HostLimits& limits) {
    // An absent nonce becomes an empty string, so DPOD_HOME_NONCE is set in both containers either
    // way.
    const std::string nonce = a.bootstrap_nonce.value_or("");
    // Both names are needed for either role, as each container is told the other's.
    const std::string agent_name = naming::agent_container_name(a.id);
    const std::string sidecar_name = naming::sidecar_container_name(a.id);

    ContainerSpec spec;
    spec.role = role;
    spec.platform = a.platform.empty() ? std::string(DEFAULT_PLATFORM) : a.platform;
    spec.labels = {
        {LABEL_MANAGED, MANAGED_VALUE},
        {LABEL_ASSIGNMENT, a.id},
        {LABEL_ROLE, std::string(role_label(role))},
        {LABEL_GENERATION, std::to_string(a.generation)},
        {LABEL_ENVIRONMENT, a.environment_id},
    };

    if (role == Role::Agent) {
        const auto ai_dir = limits.ai_dir(a.environment_id);
        const auto caps = limits.agent_limits(a.cpu_millis, a.mem_mib);
        spec.name = agent_name;
        spec.image = a.image;
        spec.cmd = relay_command("agent");
        // Left unset when empty, while MORVANE_DPOD_INSTANCE below is set even then.
        if (!a.instance_name.empty()) spec.hostname = a.instance_name;
        spec.env = {
            "DPOD_HOME_SIDECAR=" + sidecar_name,
            "DPOD_HOME_NONCE=" + nonce,
            "MORVANE_HOST_ASSIGNMENT_ID=" + a.id,
            "MORVANE_DPOD_ENVIRONMENT=" + a.environment_id,
            "MORVANE_DPOD_INSTANCE=" + a.instance_name,
        };
        spec.networks = {naming::private_network_name(a.id)};
        spec.binds = {
            home_volume(a.environment_id) + ":/root",
            workdir_volume(a.environment_id) + ":/workdir",
            text::from_utf8_lossy(ai_dir.string()) + ":/root/.ai",
        };
        // The same directory as the /root/.ai bind, kept as a path; the two must stay in step.
        spec.host_dirs = {ai_dir};
        spec.nano_cpus = caps.nano_cpus;
        spec.memory_bytes = caps.memory_bytes;
        spec.shm_size_bytes = AGENT_SHM_SIZE_BYTES;
    } else {
        spec.name = sidecar_name;
        spec.image = a.sidecar_image.empty() ? a.image : a.sidecar_image;
        spec.cmd = relay_command("home");
        spec.env = {
            "HEADSCALE_URL=" + a.tailnet_login_server,
            "DPOD_HOME_SELF=" + a.home_tailnet_name,
            "DPOD_HOME_PEER=" + a.relay_tailnet_name,
            "DPOD_HOME_AGENT=" + agent_name,
            "DPOD_HOME_NONCE=" + nonce,
            "DPOD_HOME_TS_STATE=" + std::string(SIDECAR_TAILNET_DIR),
        };
        // Unlike the nonce, an absent key adds no variable at all.
        if (a.sidecar_auth_key) spec.env.push_back("TS_AUTHKEY=" + *a.sidecar_auth_key);
        // The sidecar joins both networks, the agent only the private one, where the two meet.
        spec.networks = {naming::egress_network_name(a.id), naming::private_network_name(a.id)};
        // Mounted at the very directory DPOD_HOME_TS_STATE names, so the state outlives the
        // container.
        spec.binds = {tailnet_volume(a.id) + ":" + std::string(SIDECAR_TAILNET_DIR)};
        // Fixed limits: the assignment's cpu_millis and mem_mib shape the agent alone.
        spec.nano_cpus = SIDECAR_NANO_CPUS;
        spec.memory_bytes = SIDECAR_MEMORY_BYTES;
        spec.ulimits = Ulimits{SIDECAR_OPEN_FILES, SIDECAR_PROCESSES};
    }
    return spec;
}

}  // namespace morvane::host_core::plan
