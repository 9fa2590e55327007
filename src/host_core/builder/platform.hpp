#pragma once
// What the builder borrows from the host system: how long the owner's keyboard and mouse
// have been idle ("ioreg") and a wake lock that keeps the machine from idle sleep
// ("caffeinate"). Both are macOS tools, looked up on the daemon's PATH. Where they do not
// exist, as on Linux, the idle time is unknown (the owner counts as idle) and the wake
// lock is not held, with a warning on each attempt.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "host_core/builder/clock.hpp"
#include "host_core/builder/process.hpp"

namespace morvane::host_core::builder {

// How long "ioreg" may take.
inline constexpr std::chrono::seconds OWNER_IDLE_LIMIT{5};

// The owner's input idle time in whole seconds; absent when it cannot be read.
Task<std::optional<std::uint64_t>> owner_idle_secs(const Clock& clock);

// The first readable "HIDIdleTime" value of ioreg's output, in whole seconds.
std::optional<std::uint64_t> parse_hid_idle_secs(std::string_view output);

// Makes sure a wake-lock child runs, bound to the daemon's process. Never fails.
void hold_wake_lock(std::optional<Child>& wake_lock);

// Kills and collects the wake-lock child. The slot is empty afterwards.
Task<void> release_wake_lock(std::optional<Child>& wake_lock);

}  // namespace morvane::host_core::builder
