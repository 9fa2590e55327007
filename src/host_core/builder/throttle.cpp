/*
 * Keeps the throttle file in step with whether the owner is at the machine. apply_throttle turns
 * the owner's idle time into active or not, then either has write_throttle store the text built by
 * throttle_json or removes the file. The caller's throttle_active follows only once the file
 * operation has succeeded, so after a failure it still holds the old state and the next call tries
 * again.
 */
#include "host_core/builder/throttle.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "host_core/files/replace_file.hpp"
#include "log_init/log.hpp"
#include "host_core/builder/platform.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;

std::string throttle_json(const BuilderConfig& config) {
    // Held between 1 and cargo_slots, itself counted as at least 1: 4 active slots with 2
    // configured give 2, and 0 active slots give 1.
    const std::uint32_t cargo_slots =
        config.active_cargo_slots == 0 ? 1 : std::min(config.active_cargo_slots, std::max(config.cargo_slots, 1u));
    std::string text = fmt::format("{{\"cargo_slots\":{}", cargo_slots);
    if (config.active_jobs != 0) {
        // An unset or zero jobs sets no ceiling: active_jobs 8 gives 8 then, but 6 when jobs is 6.
        const std::uint32_t jobs =
            config.jobs && *config.jobs != 0 ? std::min(config.active_jobs, *config.jobs) : config.active_jobs;
        text += fmt::format(",\"jobs\":{}", jobs);
    }
    text += '}';
    return text;
}

Status write_throttle(const fs::path& path, const BuilderConfig& config) {
    const std::string text = throttle_json(config);
    // A file that cannot be read counts as different and is written again.
    if (const auto current = read_file_bytes(path); current && *current == text) return {};
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return std::unexpected(schema_error::context_error(ec, "create builder throttle dir"));
    }
    // The builder-loop reads it: readable, replaced whole, never written through a link.
    return files::replace_file(path, text, files::READABLE_FILE_MODE, "json.tmp");
}

Task<void> apply_throttle(const BuilderConfig& config, const BuilderPaths& paths, bool& throttle_active,
                          const Clock& clock, TreeWatch* tree) {
    bool active = false;
    if (config.active_idle_secs != 0) {
        const auto idle = co_await owner_idle_secs(clock);
        // An unknown idle time counts as not active, so the file goes. The limit itself is already
        // idle: with 300, an idle time of 299 throttles and 300 does not.
        active = idle && *idle < config.active_idle_secs;
    }
    const auto update = [&]() -> Status {
        if (active) return write_throttle(paths.throttle_file(), config);
        // remove returns false without an error when the file was already absent; only a set error
        // code is a failure.
        if (std::error_code ec; !fs::remove(paths.throttle_file(), ec) && ec) {
            return std::unexpected(
                schema_error::context_error(ec, fmt::format("remove {}", path_text(paths.throttle_file()))));
        }
        return {};
    };
    const Status updated = tree ? tree->own_change(paths, update) : update();
    if (!updated) {
        // The warning carries the system's text of the failed operation.
        const auto& failed = updated.error().message;
        const std::string text = failed && !failed->detail.empty() ? failed->detail : updated.error().display();
        MORVANE_WARN("home builder throttle file update failed", {{"error", text}});
        co_return;
    }
    if (active != throttle_active) {
        MORVANE_INFO("home builder owner-activity throttle changed", {{"active", active}});
        throttle_active = active;
    }
}

}  // namespace morvane::host_core::builder
