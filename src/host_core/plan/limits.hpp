#pragma once
// Per-d-pod limits of this host, and where each environment's `.ai` directory lives.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::host_core::plan {

// The agent container's caps in Docker's units; none means no cap.
struct AgentCaps {
    std::optional<std::int64_t> nano_cpus;     // billionths of a CPU
    std::optional<std::int64_t> memory_bytes;  // bytes

    friend bool operator==(const AgentCaps&, const AgentCaps&) = default;
};

struct HostLimits {
    std::filesystem::path data_dir;     // every environment's `ai` directory lives below it
    double cpus_per_dpod = 0;           // 0: the host sets no CPU cap
    std::uint64_t memory_mib_per_dpod = 0;  // 0: the host sets no memory cap

    // The smaller of the host's and the assignment's caps, where 0 on either side means
    // "no cap". Products saturate instead of wrapping: the inputs come from the control plane.
    AgentCaps agent_limits(std::uint64_t cpu_millis, std::uint64_t mem_mib) const;

    // data_dir / env_slug(environment_id) / "ai"
    std::filesystem::path ai_dir(std::string_view environment_id) const;
};

// A directory- and volume-name-safe form of an environment id: ASCII letters lower-cased,
// digits and '_' kept, everything else '-', at most 48 characters.
std::string env_slug(std::string_view text);

}  // namespace morvane::host_core::plan
