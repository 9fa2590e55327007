#pragma once
// The parsed command line handed from main to dispatch.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace morvane::host_core::cli {

// The seventeen settings options shared by `config init` and `config set`, in the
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
    std::optional<std::uint64_t> interval_secs;
    std::optional<std::uint64_t> backup_interval_mins;
    std::optional<std::filesystem::path> restic_path;
    std::optional<bool> dpods;
    std::optional<bool> builder_allowed;
    std::optional<std::string> builder_repo_url;
    std::optional<std::filesystem::path> builder_work_dir;
    std::optional<std::uint32_t> builder_cargo_slots;
    std::optional<std::uint32_t> builder_jobs;

    bool operator==(const ConfigValues&) const = default;
};

struct Run { bool once = false; bool operator==(const Run&) const = default; };
struct StatusCmd { bool operator==(const StatusCmd&) const = default; };
struct Backup { std::string env; bool operator==(const Backup&) const = default; };
struct Snapshots { std::string env; bool operator==(const Snapshots&) const = default; };
struct Restore {
    std::string env;
    std::filesystem::path target;
    std::string snapshot = "latest";
    bool operator==(const Restore&) const = default;
};
struct ConfigInit { ConfigValues values; bool force = false; bool operator==(const ConfigInit&) const = default; };
struct ConfigSet { ConfigValues values; bool operator==(const ConfigSet&) const = default; };
struct ConfigShow { bool json = false; bool operator==(const ConfigShow&) const = default; };
using ConfigCommand = std::variant<ConfigInit, ConfigSet, ConfigShow>;
struct Config { ConfigCommand command; bool operator==(const Config&) const = default; };

using HostCommand = std::variant<Run, StatusCmd, Backup, Snapshots, Restore, Config>;

struct Cli {
    std::optional<std::filesystem::path> config;
    HostCommand subcommand;

    // Parses the process's arguments (program name first). When they do not lead to a
    // command, prints the help, version or error text (parse.hpp) and ends the process
    // with its status: 0 after help or version, 2 otherwise.
    static Cli parse(int argc, char** argv);

    bool operator==(const Cli&) const = default;
};

}  // namespace morvane::host_core::cli
