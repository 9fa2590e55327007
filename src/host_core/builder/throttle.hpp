#pragma once
// The owner-activity throttle: while the machine's owner is using it, the builder-loop
// finds throttle.json (compact JSON with its reduced "cargo_slots" and "jobs") at the
// path it got in BUILDER_THROTTLE_FILE; otherwise the file is absent.

#include <filesystem>
#include <string>
#include <system_error>

#include "host_core/builder/clock.hpp"
#include "host_core/builder/neighbours.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "host_core/builder/tree/tree_watch.hpp"

namespace morvane::host_core::builder {

// {"cargo_slots":N,"jobs":M}, "jobs" left out when active_jobs is 0.
std::string throttle_json(const BuilderConfig& config);

// Replaces the file through a "json.tmp" sibling, created afresh, unless it already
// reads the same. Gives the first failing operation's error.
Status write_throttle(const std::filesystem::path& path, const BuilderConfig& config);

// One throttle step: reads the owner's idle time (unless active_idle_secs is 0), writes
// or removes the throttle file, and keeps the owner's state in `throttle_active`. The
// file's change is one of the daemon's own changes to "hostd" for `tree`, when given.
Task<void> apply_throttle(const BuilderConfig& config, const BuilderPaths& paths, bool& throttle_active,
                          const Clock& clock, TreeWatch* tree = nullptr);

}  // namespace morvane::host_core::builder
