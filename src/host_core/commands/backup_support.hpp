#pragma once
// What the backup commands share: the configuration they work from and a backup service
// of their own, with its own relay, for the one operation they run.

#include <filesystem>
#include <memory>
#include <string_view>

#include "host_core/backup/backups.hpp"
#include "host_core/cli/cli.hpp"
#include "host_core/config/config.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::commands {

// The --config path, or the default one.
Result<std::filesystem::path> config_path(const cli::Cli& cli);

// Reads the API key, builds the control-plane client and the backup service.
Result<std::shared_ptr<backup::Backups>> command_backup_service(const config::HostConfig& config,
                                                                const std::filesystem::path& config_path);

// Writes `text` to standard output.
Status print(std::string_view text);

}  // namespace morvane::host_core::commands
