#pragma once
// The builder-loop child: the long-lived process that serves this host's cargo builds on
// a loopback port. Started with a fixed environment and its log, collected when it ends
// by itself, and stopped with SIGTERM and a grace period before SIGKILL.

#include <chrono>
#include <optional>
#include <string_view>

#include "host_core/builder/clock.hpp"
#include "host_core/builder/inputs.hpp"
#include "host_core/builder/paths.hpp"
#include "host_core/builder/process.hpp"

namespace morvane::host_core::builder {

// How long a stopped builder-loop may take to finish after SIGTERM.
inline constexpr std::chrono::seconds STOP_GRACE{30};

// The variable from which the daemon's logger reads its filter; the builder-loop gets
// "info" in it.
inline constexpr std::string_view LOG_FILTER_VARIABLE = "RUST_LOG";

// The builder-loop's own variables, applied after `base_env`.
EnvList builder_env(const BuilderConfig& config, const BuilderPaths& paths, const BuilderInputs& inputs);

// Starts the built builder-loop (BuilderPaths::binary) without waiting for it to be ready.
Result<Child> spawn_builder_loop(const BuilderConfig& config, const BuilderPaths& paths, const ChildEnv& env,
                                 const BuilderInputs& inputs);

// Collects a child that has ended, logging "{name} exited; restarting", and empties the
// slot. A child that still runs, or whose state cannot be read, stays.
void reap(std::optional<Child>& slot, std::string_view name);

// SIGTERM, up to STOP_GRACE on `clock` for the child to end, then SIGKILL. The slot is
// empty afterwards. Never fails.
Task<void> stop(std::optional<Child>& slot, const Clock& clock);

// Time since the file was last modified (zero for a time in the future); absent when
// the file or its time cannot be read.
std::optional<std::chrono::system_clock::duration> binary_age(
    const std::filesystem::path& path, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace morvane::host_core::builder
