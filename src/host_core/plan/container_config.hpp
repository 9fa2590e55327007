#pragma once
// The complete description of one of the two containers of a running d-pod: the relay
// sidecar, on the assignment's egress and private networks, and the agent, on the private
// network alone (which Docker marks internal). Both run the embedded relay program, as
// "home" and "agent".

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dpod_record/host.hpp"
#include "host_core/plan/limits.hpp"
#include "host_core/plan/observed.hpp"

namespace morvane::host_core::plan {

inline constexpr std::int64_t SIDECAR_NANO_CPUS = 500'000'000;         // half a CPU
inline constexpr std::int64_t SIDECAR_MEMORY_BYTES = 268'435'456;      // 256 MiB
// The sidecar's open-file limit, soft and hard: the most the relay program shares out
// (its MAX_DESCRIPTORS). The cluster relay admits links by its own limit, which that
// program caps at the same number, so the home always has room for every link the
// cluster relay lets through, whatever limit the engine would give by default. An engine
// given one limit sets the others to its own defaults, which a host may not allow
// (podman's process limit is over a million): the sidecar's process limit goes beside it,
// far above the relay's and tailscaled's few processes and threads.
inline constexpr std::int64_t SIDECAR_OPEN_FILES = 16'384;
inline constexpr std::int64_t SIDECAR_PROCESSES = 4'096;
inline constexpr std::int64_t AGENT_SHM_SIZE_BYTES = 2'147'483'648;    // 2 GiB of /dev/shm
inline constexpr std::string_view DEFAULT_PLATFORM = "linux/amd64";
inline constexpr std::string_view SIDECAR_TAILNET_DIR = "/var/lib/mv-home-ts";

// Limits of every process of a container, each soft and hard.
struct Ulimits {
    std::int64_t open_files = 0;  // "nofile"
    std::int64_t processes = 0;   // "nproc"

    friend bool operator==(const Ulimits&, const Ulimits&) = default;
};

struct ContainerSpec {
    std::string name;
    std::string image;
    std::string platform;
    Role role = Role::Sidecar;
    std::map<std::string, std::string> labels;
    std::vector<std::string> env;       // NAME=value, in order
    std::vector<std::string> cmd;
    std::vector<std::string> networks;  // the first is the network mode
    std::vector<std::string> binds;     // "source:target"; a source without '/' is a named volume
    std::vector<std::filesystem::path> host_dirs;  // environment directories (DATA/ENV/ai), made before the container
    std::optional<std::string> hostname;
    std::optional<std::int64_t> nano_cpus;
    std::optional<std::int64_t> memory_bytes;
    std::optional<std::int64_t> shm_size_bytes;
    std::optional<Ulimits> ulimits;

    friend bool operator==(const ContainerSpec&, const ContainerSpec&) = default;
};

// The container of `role` for an admitted, running assignment.
ContainerSpec container_spec(const dpod_record::DpodHostAssignment& assignment, Role role, const HostLimits& limits);

// "python3" "-c" <the relay program, whole> <role word>
std::vector<std::string> relay_command(std::string_view role_word);

// The environment's volumes (they outlive assignments) and the assignment's tailnet volume.
std::string home_volume(std::string_view environment_id);
std::string workdir_volume(std::string_view environment_id);
std::string tailnet_volume(std::string_view assignment_id);

}  // namespace morvane::host_core::plan
