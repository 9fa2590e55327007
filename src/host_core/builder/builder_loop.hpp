#pragma once
// The builder-loop child: the long-lived process that serves this host's cargo builds on
// a loopback port. Started with a fixed environment and its log, collected when it ends
// by itself, and stopped with SIGTERM and a grace period before SIGKILL.

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>

#include "host_core/builder/clock.hpp"
#include "host_core/builder/inputs.hpp"
#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/paths.hpp"

namespace morvane::host_core::builder {

// How long a stopped builder-loop may take to finish after SIGTERM.
inline constexpr std::chrono::seconds STOP_GRACE{30};

// The variable from which the daemon's logger reads its filter; the builder-loop gets
// "info" in it.
inline constexpr std::string_view LOG_FILTER_VARIABLE = "RUST_LOG";

// The builder-loop's own variables, applied after `base_env`. It listens on `loop_port`, a
// loopback port of its own (the configured builder port is the daemon's, forwards.hpp).
EnvList builder_env(const BuilderConfig& config, const BuilderPaths& paths, const BuilderInputs& inputs,
                    std::uint16_t loop_port);

// Why the installed builder-loop was not opened to be run; `untrusted` when it is there
// but is not the daemon's own build.
struct LoopRefusal {
    schema_error::ErrorInfo error;
    bool untrusted = false;
};

// The installed builder-loop (BuilderPaths::binary), opened to be run: through private
// directories, a regular file of this user that group and others cannot write, whose bytes
// are the ones recorded when preparation installed it (build_record.hpp). Untrusted:
// "untrusted builder-loop {path}" with what is wrong ("owned by uid N, not M", "no record
// that this daemon built it", "not what this daemon built: SHA-256 {}, recorded {}").
// Refused too while settings another user left above the work directory are there
// (`check_settings_above`): it runs cargo and git below it.
std::expected<UniqueFd, LoopRefusal> open_builder_loop(const BuilderPaths& paths);

class TreeWatch;

// Starts the built builder-loop without waiting for it to be ready: the open `program`,
// or what `open_builder_loop` opens. What runs is that descriptor's file, whatever is put
// at its name meanwhile. With `tree`, the homes its children read are written as the
// daemon's own files (write_child_homes), and a change of the tree found meanwhile fails
// the start.
Result<Child> spawn_builder_loop(const BuilderConfig& config, const BuilderPaths& paths, const ChildEnv& env,
                                 const BuilderInputs& inputs, std::uint16_t loop_port);
Result<Child> spawn_builder_loop(const BuilderConfig& config, const BuilderPaths& paths, const ChildEnv& env,
                                 const BuilderInputs& inputs, std::uint16_t loop_port, UniqueFd program,
                                 TreeWatch* tree = nullptr);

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
