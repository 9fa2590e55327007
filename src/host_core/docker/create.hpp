#pragma once
// The pieces of container creation that are plain functions of the specification.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/plan/container_config.hpp"

namespace morvane::host_core::docker {

// The container's environment: the spec's, plus "cpu.avx2=off" in GODEBUG when an amd64
// image will run under emulation on another architecture (Go programs otherwise probe
// AVX2 and crash under some emulators).
std::vector<std::string> emulation_env(const std::vector<std::string>& env, std::string_view platform,
                                       const std::optional<std::string>& engine_arch);

// The compact JSON body of POST /containers/create for `spec` with the environment `env`.
std::string create_body(const plan::ContainerSpec& spec, const std::vector<std::string>& env);

}  // namespace morvane::host_core::docker
