#pragma once
// What the builder takes from its neighbours: the `builder` table of the configuration
// (kept here until the configuration component provides it; the shape matches) and the
// tunnel record and slot naming of the host records.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dpod_record/host.hpp"
#include "dpod_record/naming.hpp"

namespace morvane::host_core::builder {

inline constexpr std::string_view log_target = "morvane_host_core::builder";

using dpod_record::home_builder_name;
using dpod_record::home_builder_port;
using dpod_record::HomeBuilderTunnel;

struct BuilderConfig {
    bool allowed = true;
    std::string repo_url;
    std::optional<std::filesystem::path> work_dir;
    std::uint32_t cargo_slots = 1;
    std::uint16_t port = 8844;
    std::uint16_t auth_port = 18901;
    std::optional<std::uint32_t> jobs;
    std::uint64_t active_idle_secs = 300;
    std::uint32_t active_cargo_slots = 1;
    std::uint32_t active_jobs = 4;
    std::optional<std::uint64_t> disk_min_free_gib;
    std::optional<std::uint64_t> disk_critical_free_gib;
};

}  // namespace morvane::host_core::builder
