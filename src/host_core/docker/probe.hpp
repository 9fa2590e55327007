#pragma once
// The Docker engine facts of one converge turn: part of the heartbeat and of status.json.

#include <cstdint>
#include <optional>
#include <string>

namespace morvane::host_core::docker {

struct DockerProbe {
    std::optional<std::string> server_version;  // `Version` of GET /version
    std::optional<std::string> api_version;     // `ApiVersion` of GET /version: the engine's own maximum
    std::optional<std::string> os;              // `OperatingSystem` of GET /info
    std::uint64_t cpu_millis = 0;               // `NCPU` × 1000; 0 when absent or not positive
    std::uint64_t mem_mib = 0;                  // `MemTotal` >> 20; 0 when absent or not positive

    // The engine speaks API 1.44 or later, the oldest the d-pod containers are made for.
    bool api_supported() const;

    friend bool operator==(const DockerProbe&, const DockerProbe&) = default;
};

}  // namespace morvane::host_core::docker
