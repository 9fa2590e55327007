#include "host_core/config/config.hpp"
#include "host_core/config/io_text.hpp"

#include "host_core/config/white_space.hpp"
#include "json_record/writer.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace morvane::host_core::config {

namespace fs = std::filesystem;

std::string default_api_base() { return MORVANE_DEFAULT_API_BASE; }
std::string default_builder_repo_url() { return MORVANE_DEFAULT_BUILDER_REPO_URL; }

namespace {

constexpr std::uint64_t INTERVAL_MIN_SECS = 5;
constexpr std::uint64_t INTERVAL_MAX_SECS = 300;
constexpr std::uint64_t BACKUP_MIN_MINS = 15;
constexpr std::uint64_t BACKUP_MAX_MINS = 10080;  // one week
constexpr std::uint32_t CARGO_SLOTS_MAX = 12;

// The largest configuration and key files read; both are a few hundred bytes.
constexpr std::size_t CONFIG_FILE_LIMIT = 1024 * 1024;
constexpr std::size_t KEY_FILE_LIMIT = 64 * 1024;

// The whole file as UTF-8 text. Only a regular file is read (a link to one is followed),
// and at most `limit` bytes of it: a FIFO would block the read and a device may never end.
// A directory, a missing file, missing permission and bytes that are not UTF-8 fail too.
Result<std::string> read_utf8(const fs::path& path, std::size_t limit) {
    // Opening does not wait for a FIFO's writer; the file type is checked on what was opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return schema_error::fail(os_error_text(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) return schema_error::fail(os_error_text(errno));
    if (S_ISDIR(info.st_mode)) return schema_error::fail(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return schema_error::fail("not a regular file");
    std::string text;
    text.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(info.st_size, 0)), limit) + 1);
    std::size_t done = 0;
    while (true) {
        if (done == text.size()) {
            if (text.size() > limit) break;
            text.resize(limit + 1);
        }
        const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return schema_error::fail(os_error_text(errno));
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    if (done > limit) return schema_error::fail(fmt::format("larger than {} bytes", limit));
    text.resize(done);
    if (!text::is_valid_utf8(text)) return schema_error::fail("stream did not contain valid UTF-8");
    return text;
}

std::optional<fs::path> non_empty(const std::optional<fs::path>& p) {
    if (p && !p->empty()) return p;
    return std::nullopt;
}

}  // namespace

Result<HostConfig> HostConfig::parse(std::string_view text) {
    auto decoded = decode_toml(text);
    if (!decoded) return std::unexpected(schema_error::context_error(decoded.error(), "parse host config"));
    HostConfig cfg = std::move(*decoded);

    std::string trimmed = trim_white_space(cfg.name);
    if (trimmed.empty()) trimmed = default_host_name();
    for (char& c : trimmed)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    cfg.name = std::move(trimmed);

    cfg.interval_secs = std::clamp(cfg.interval_secs, INTERVAL_MIN_SECS, INTERVAL_MAX_SECS);
    if (cfg.backup_interval_mins != 0)
        cfg.backup_interval_mins = std::clamp(cfg.backup_interval_mins, BACKUP_MIN_MINS, BACKUP_MAX_MINS);
    if (!std::isfinite(cfg.cpus_per_dpod) || cfg.cpus_per_dpod < 0)
        return schema_error::fail("cpus_per_dpod must be a non-negative number");
    cfg.builder.cargo_slots = std::clamp(cfg.builder.cargo_slots, std::uint32_t{1}, CARGO_SLOTS_MAX);
    if (cfg.builder.port == 0 || cfg.builder.auth_port == 0) return schema_error::fail("builder ports must be nonzero");
    return cfg;
}

Result<HostConfig> HostConfig::load(const fs::path& path) {
    auto text = read_utf8(path, CONFIG_FILE_LIMIT);
    if (!text) return std::unexpected(schema_error::context_error(text.error(), "read host config " + path_text(path)));
    return parse(*text);
}

Result<std::string> HostConfig::to_json_pretty() const {
    auto text = json_record::to_json_pretty(*this);
    if (!text) return schema_error::fail(text.error().display());
    return std::move(*text);
}

bool HostConfig::runs_dpods() const {
    return std::ranges::any_of(roles, [](const std::string& r) { return r == DPOD_ROLE; });
}

std::vector<std::string> HostConfig::effective_roles() const {
    std::vector<std::string> out = roles;
    if (builder.allowed) out.emplace_back(BUILDER_ROLE);
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::optional<fs::path> HostConfig::restic_program() const {
    if (auto configured = non_empty(restic_path)) return expand_home(*configured);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    fs::path beside = exe.parent_path() / "restic";
    if (fs::is_regular_file(beside, ec)) return beside;
    return std::nullopt;
}

namespace {

// A directory setting where it is used: set and non-empty, anchored at the configuration
// file's directory and home-expanded; else `fallback` in the host directory.
Result<fs::path> setting_dir(const std::optional<fs::path>& setting, const fs::path& config_path, std::string_view key,
                             std::string_view fallback) {
    if (auto configured = non_empty(setting)) {
        auto anchored = anchor_dir(*configured, config_dir_for(config_path), key);
        if (!anchored) return anchored;
        return expand_home(*anchored);
    }
    auto dir = host_dir();
    if (!dir) return dir;
    return *dir / fallback;
}

}  // namespace

Result<fs::path> HostConfig::data_directory(const fs::path& config_path) const {
    return setting_dir(data_dir, config_path, "data_dir", "data");
}

Result<fs::path> HostConfig::builder_work_dir(const fs::path& config_path) const {
    return setting_dir(builder.work_dir, config_path, "builder.work_dir", "builder");
}

Result<plan::HostLimits> HostConfig::limits(const fs::path& config_path) const {
    auto dir = data_directory(config_path);
    if (!dir) return std::unexpected(dir.error());
    return plan::HostLimits{.data_dir = std::move(*dir),
                            .cpus_per_dpod = cpus_per_dpod,
                            .memory_mib_per_dpod = memory_mib_per_dpod};
}

Result<std::string> HostConfig::api_key() const {
    if (const char* env = std::getenv("MORVANE_API_KEY"); env && text::is_valid_utf8(env)) {
        std::string key = trim_white_space(env);
        if (!key.empty()) return key;
    }
    fs::path file;
    if (token_file) {
        file = *token_file;
    } else {
        auto dir = host_dir();
        if (!dir) return std::unexpected(dir.error());
        file = *dir / "token";
    }
    auto text = read_utf8(file, KEY_FILE_LIMIT);
    if (!text) return std::unexpected(schema_error::context_error(text.error(), "read API key from " + path_text(file)));
    std::string key = trim_white_space(*text);
    if (key.empty()) return schema_error::fail("API key file " + path_text(file) + " is empty");
    return key;
}

}  // namespace morvane::host_core::config
