// `config init` and `config set`: command-line overrides, and saving the file.

#include "host_core/cli/cli.hpp"
#include "host_core/config/config.hpp"
#include "host_core/config/io_text.hpp"

#include "text/text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace morvane::host_core::config {

namespace fs = std::filesystem;

void apply(const cli::ConfigValues& v, HostConfig& c) {
    if (v.name) c.name = *v.name;
    if (v.api_base) c.api_base = *v.api_base;
    if (v.enabled) c.enabled = *v.enabled;
    if (v.max_dpods) c.max_dpods = *v.max_dpods;
    if (v.cpus_per_dpod) c.cpus_per_dpod = *v.cpus_per_dpod;
    if (v.memory_mib_per_dpod) c.memory_mib_per_dpod = *v.memory_mib_per_dpod;
    if (v.data_dir) c.data_dir = *v.data_dir;
    if (v.token_file) c.token_file = *v.token_file;
    if (v.backup_interval_mins) c.backup_interval_mins = *v.backup_interval_mins;
    if (v.restic_path) c.restic_path = *v.restic_path;
    if (v.dpods) {
        std::erase(c.roles, std::string(DPOD_ROLE));
        if (*v.dpods) c.roles.emplace_back(DPOD_ROLE);
    }
    if (v.builder_allowed) c.builder.allowed = *v.builder_allowed;
    if (v.builder_repo_url) c.builder.repo_url = *v.builder_repo_url;
    if (v.builder_work_dir) c.builder.work_dir = *v.builder_work_dir;
    if (v.builder_cargo_slots) c.builder.cargo_slots = *v.builder_cargo_slots;
    if (v.builder_jobs) {
        if (*v.builder_jobs == 0)
            c.builder.jobs.reset();
        else
            c.builder.jobs = *v.builder_jobs;
    }
}

namespace {

// Writes the whole text and flushes it to the disk before closing, so that the rename
// that follows can never expose an empty or partial file after a power loss.
std::expected<void, std::string> write_synced(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_error_text(err));
    }
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

// Makes the rename itself durable.
std::expected<void, std::string> sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    // EINVAL: a file system that cannot sync directories; nothing more can be done there.
    if (rc != 0 && err != EINVAL) return std::unexpected(os_error_text(err));
    return {};
}

}  // namespace

Result<HostConfig> write_config(const fs::path& path, const HostConfig& config) {
    auto text = config.to_toml();
    if (!text) return std::unexpected(text.error());
    auto normalised = HostConfig::parse(*text);
    if (!normalised) return normalised;

    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(schema_error::context_error(os_error_text(ec.value()), "create " + path_text(parent)));
    }
    fs::path temp = path;
    temp.replace_extension("toml.tmp");

    auto final_text = normalised->to_toml();
    if (!final_text) return std::unexpected(final_text.error());
    if (auto w = write_synced(temp, *final_text); !w)
        return std::unexpected(schema_error::context_error(w.error(), "write " + path_text(temp)));
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) return std::unexpected(schema_error::context_error(os_error_text(ec.value()), "replace " + path_text(path)));
    if (auto s = sync_directory(parent); !s)
        return std::unexpected(schema_error::context_error(s.error(), "sync " + path_text(parent.empty() ? "." : parent)));
    return normalised;
}

}  // namespace morvane::host_core::config
