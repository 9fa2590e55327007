/*
 * Prepares both sides of a turn's exchange with the control plane: the request, made from the
 * configuration, the Docker probe and the observed containers, and the assignments that come back,
 * adjusted before the plan sees them.
 */
#include <algorithm>

#include "host_core/run/daemon.hpp"

namespace morvane::host_core::run {

namespace {
constexpr const char* HOST_OS = "macos";
constexpr const char* HOST_ARCH = "x86_64";
}  // namespace

dpod_record::HostHeartbeatRequest heartbeat_request(const config::HostConfig& config,
                                                    const std::optional<docker::DockerProbe>& probe,
                                                    const std::vector<plan::ObservedContainer>& containers) {
    dpod_record::HostHeartbeatRequest r;
    for (const auto& c : containers) {
        if (c.role == plan::Role::Agent && c.running) r.running_assignment_ids.push_back(c.assignment);
    }
    // `std::unique` drops only neighbouring duplicates, so the sort must come first: b, a, b
    // becomes a, b.
    std::stable_sort(r.running_assignment_ids.begin(), r.running_assignment_ids.end());
    r.running_assignment_ids.erase(std::unique(r.running_assignment_ids.begin(), r.running_assignment_ids.end()),
                                   r.running_assignment_ids.end());
    r.name = config.name;
    r.os = HOST_OS;
    r.arch = HOST_ARCH;
    r.daemon_version = DAEMON_VERSION;
    // Without a probe these fields keep their defaults. A Docker whose API is not supported is
    // still reported, but with room for 0 d-pods.
    if (probe) {
        r.docker_version = probe->server_version;
        r.max_dpods = probe->api_supported() ? config.max_dpods : 0;
        r.cpu_millis = probe->cpu_millis;
        r.mem_mib = probe->mem_mib;
    }
    r.roles = config.effective_roles();
    r.enabled = config.enabled;
    return r;
}

std::vector<dpod_record::DpodHostAssignment> effective_assignments(
    const config::HostConfig& config, std::vector<dpod_record::DpodHostAssignment> assignments) {
    if (config.enabled) return assignments;
    for (auto& a : assignments) {
        // Other desired values pass through unchanged, so a disabled host still carries them out.
        if (a.desired == "running") a.desired = "stopped";
    }
    return assignments;
}

}  // namespace morvane::host_core::run
