#include "host_core/config/config.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

namespace morvane::host_core::config {

namespace fs = std::filesystem;

Result<fs::path> host_dir() {
    auto home = checked_home();
    if (!home) return std::unexpected(std::move(home.error()));
    return *home / ".morvane" / "host";
}

Result<fs::path> default_config_path() {
    auto dir = host_dir();
    if (!dir) return dir;
    return *dir / "config.toml";
}

fs::path config_dir_for(const fs::path& config_path) {
    if (config_path.has_filename() && config_path.filename() != "..") return config_path.parent_path();
    return config_path;
}

namespace {
fs::path sibling(const fs::path& config_path, const char* name) { return config_dir_for(config_path) / name; }
}  // namespace

// A relative directory would name another place for each command run from another
// directory, and for each child started in another one: restic records what it is
// handed (a backup of "d/ai" could not be found again by its absolute path), Docker
// binds only absolute paths, and the builder runs git and cargo inside its work
// directory. So every use takes one absolute path. The base is resolved first (links
// and ".." in it, as the kernel does), so that the path does not depend on how the
// configuration file was named or from where; the setting itself is joined as written.
Result<fs::path> anchor_dir(const fs::path& dir, const fs::path& base, std::string_view key) {
    if (dir.empty() || dir.is_absolute()) return dir;
    if (const auto first = dir.begin(); first->native() == "~") return dir;
    std::error_code ec;
    if (auto resolved = fs::canonical(base.empty() ? fs::path(".") : base, ec); !ec) return resolved / dir;
    auto absolute = fs::absolute(base / dir, ec);
    if (ec) return std::unexpected(schema_error::context_error(ec, fmt::format("make {} absolute", key)));
    return absolute;
}

fs::path status_path_for(const fs::path& config_path) { return sibling(config_path, "status.json"); }
fs::path backup_state_path_for(const fs::path& config_path) { return sibling(config_path, "backups.json"); }
fs::path restic_bin_dir_for(const fs::path& config_path) { return sibling(config_path, "restic-bin"); }
fs::path restic_cache_dir_for(const fs::path& config_path) { return sibling(config_path, "restic-cache"); }

fs::path expand_home(const fs::path& path) {
    auto it = path.begin();
    if (it == path.end() || it->native() != "~") return path;
    auto home = checked_home();
    if (!home) return path;
    fs::path out = *home;
    for (++it; it != path.end(); ++it)
        if (!it->empty()) out /= *it;
    return out;
}

}  // namespace morvane::host_core::config
