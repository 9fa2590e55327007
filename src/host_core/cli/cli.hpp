#pragma once
// The parsed command line handed from main to dispatch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace morvane::host_core::cli {

// The sixteen settings options shared by `config init` and `config set`, in the
// order they are applied; each absent unless given.
struct ConfigValues {
    std::optional<std::string> name;
    std::optional<std::string> api_base;
    std::optional<bool> enabled;
    std::optional<std::uint32_t> max_dpods;
    std::optional<double> cpus_per_dpod;
    std::optional<std::uint64_t> memory_mib_per_dpod;
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> token_file;
    std::optional<std::uint64_t> backup_interval_mins;
    std::optional<std::filesystem::path> restic_path;
    std::optional<bool> dpods;
    std::optional<bool> builder_allowed;
    std::optional<std::string> builder_repo_url;
    std::optional<std::filesystem::path> builder_work_dir;
    std::optional<std::uint32_t> builder_cargo_slots;
    std::optional<std::uint32_t> builder_jobs;
};

struct Run { bool once = false; };
struct StatusCmd {};
struct Backup { std::string env; };
struct Snapshots { std::string env; };
struct Restore {
    std::string env;
    std::filesystem::path target;
    std::string snapshot = "latest";
};
struct ConfigInit { ConfigValues values; bool force = false; };
struct ConfigSet { ConfigValues values; };
struct ConfigShow { bool json = false; };
using ConfigCommand = std::variant<ConfigInit, ConfigSet, ConfigShow>;
struct Config { ConfigCommand command; };

using HostCommand = std::variant<Run, StatusCmd, Backup, Snapshots, Restore, Config>;

struct Cli {
    std::optional<std::filesystem::path> config;
    HostCommand subcommand;
};

}  // namespace morvane::host_core::cli
