#include "host_core/commands/backup_support.hpp"

#include <cstdio>

#include "host_core/api/api_client.hpp"

namespace morvane::host_core::commands {

namespace fs = std::filesystem;

Result<fs::path> config_path(const cli::Cli& cli) {
    if (cli.config) return *cli.config;
    return config::default_config_path();
}

Result<std::shared_ptr<backup::Backups>> command_backup_service(const config::HostConfig& config,
                                                                const fs::path& config_path) {
    auto key = config.api_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto api = api::ApiClient::create(config.api_base, std::move(*key));
    if (!api) return std::unexpected(std::move(api.error()));
    backup::BackupSettings settings{
        .host_name = config.name,
        .interval_mins = config.backup_interval_mins,
        .restic_program = config.restic_program(),
        .restic_install_dir = config::restic_bin_dir_for(config_path),
        .restic_cache_dir = config::restic_cache_dir_for(config_path),
        .state_file = config::backup_state_path_for(config_path),
    };
    return backup::Backups::create(std::move(settings),
                                   backup::api_backup_proxy(std::make_shared<const api::ApiClient>(std::move(*api))));
}

Status print(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        return schema_error::fail("write to standard output");
    }
    return {};
}

}  // namespace morvane::host_core::commands
