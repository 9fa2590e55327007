#include "host_core/builder/throttle.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "log_init/log.hpp"
#include "host_core/builder/platform.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;

std::string throttle_json(const BuilderConfig& config) {
    const std::uint32_t cargo_slots =
        config.active_cargo_slots == 0 ? 1 : std::min(config.active_cargo_slots, std::max(config.cargo_slots, 1u));
    std::string text = fmt::format("{{\"cargo_slots\":{}", cargo_slots);
    if (config.active_jobs != 0) {
        const std::uint32_t jobs =
            config.jobs && *config.jobs != 0 ? std::min(config.active_jobs, *config.jobs) : config.active_jobs;
        text += fmt::format(",\"jobs\":{}", jobs);
    }
    text += '}';
    return text;
}

std::error_code write_throttle(const fs::path& path, const BuilderConfig& config) {
    const std::string text = throttle_json(config);
    if (const auto current = read_file_bytes(path); current && *current == text) return {};
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return ec;
    }
    fs::path temporary = path;
    temporary.replace_extension("json.tmp");
    {
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return std::error_code(errno, std::generic_category());
        UniqueFd file(fd);
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::error_code(errno, std::generic_category());
            done += static_cast<std::size_t>(n);
        }
    }
    fs::rename(temporary, path, ec);
    return ec;
}

Task<void> apply_throttle(const BuilderConfig& config, const BuilderPaths& paths, bool& throttle_active,
                          const Clock& clock) {
    bool active = false;
    if (config.active_idle_secs != 0) {
        const auto idle = co_await owner_idle_secs(clock);
        active = idle && *idle < config.active_idle_secs;
    }
    std::error_code ec;
    if (active) {
        ec = write_throttle(paths.throttle_file(), config);
    } else {
        fs::remove(paths.throttle_file(), ec);
    }
    if (ec) {
        MORVANE_WARN("home builder throttle file update failed", {{"error", ec.message()}});
        co_return;
    }
    if (active != throttle_active) {
        MORVANE_INFO("home builder owner-activity throttle changed", {{"active", active}});
        throttle_active = active;
    }
}

}  // namespace morvane::host_core::builder
