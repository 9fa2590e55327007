#include "host_core/commands/backup_support.hpp"

#include <cstdio>

#include "host_core/api/api_client.hpp"
#include "host_core/run/daemon.hpp"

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
    return backup::Backups::create(run::backup_settings(config, config_path),
                                   backup::api_backup_proxy(std::make_shared<const api::ApiClient>(std::move(*api))));
}

Status print(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        return schema_error::fail("write to standard output");
    }
    return {};
}

}  // namespace morvane::host_core::commands
