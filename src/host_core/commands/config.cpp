// `config init`, `config set` and `config show`.

#include "host_core/commands/backup_support.hpp"
#include "host_core/commands/commands.hpp"
#include "host_core/config/config.hpp"
#include "host_core/config/io_text.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/files/walk_path.hpp"

#include "text/text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace morvane::host_core::commands {

namespace {

namespace fs = std::filesystem;
using config::HostConfig;

// The lines saying which of the values given were changed to fit their range.
std::string clamped(const cli::ConfigValues& given, const HostConfig& saved) {
    std::string out;
    for (const auto& note : config::clamp_notes(given, saved)) out += note + "\n";
    return out;
}

// What `config set` of the same values would save over the file at `path`, when the file
// reads: the settings that `config init --force` puts back to their defaults differ from it.
std::optional<HostConfig> kept_by_set(const fs::path& path, const cli::ConfigValues& values) {
    auto old = HostConfig::load(path, HostConfig::UnknownKeys::quiet, HostConfig::ApiBase::unchecked);
    if (!old) return std::nullopt;
    config::apply(values, *old);
    auto text = old->to_toml();
    if (!text) return std::nullopt;
    auto kept = HostConfig::parse(*text);
    if (!kept) return std::nullopt;
    return std::move(*kept);
}

// A line warning that the builder.work_dir just given lies where the daemon will refuse to
// work: below a directory that another user owns or that group or others may write, sticky
// or not (as /tmp), or through another user's link. Only what exists yet is looked at; the
// daemon makes the rest as its own. Empty when the place is sound or no work_dir was given.
std::string work_dir_warning(const cli::ConfigValues& given, const HostConfig& saved, const fs::path& config_path) {
    if (!given.builder_work_dir) return "";
    auto work_dir = saved.builder_work_dir(config_path);
    if (!work_dir) return "";
    std::error_code ec;
    fs::path existing = *work_dir;
    while (!fs::exists(existing, ec) && existing.has_relative_path()) existing = existing.parent_path();
    std::optional<files::PathFault> fault;
    auto walked = files::walk_path(existing, files::WalkEnd::directory, false, 0700, files::Sticky::refused);
    if (!walked) {
        fault = walked.error();
    } else if (struct stat info {}; existing != *work_dir && ::fstat(walked->dir.get(), &info) == 0) {
        // The nearest directory that is there holds what the daemon makes: it is refused as
        // those above it are.
        fault = files::open_to_others(info, files::Sticky::refused);
        if (fault) fault->path = walked->path;
    }
    if (!fault) return "";
    return fmt::format("warning: the home builder will refuse builder.work_dir {}: unsafe builder directory {} ({}); "
                       "a work directory must lie below directories of root or of the daemon's user that group and "
                       "others cannot write, sticky or not, so none below /tmp, /var/tmp or /dev/shm\n",
                       path_text(*work_dir), path_text(fault->path), builder::fault_text(*fault));
}

Status init(const fs::path& path, const cli::ConfigInit& cmd) {
    std::error_code ec;
    // --force replaces a file; a directory it would not replace, so it is not offered.
    if (fs::is_directory(path, ec)) return schema_error::fail(path_text(path) + " is a directory, not a configuration file");
    const bool replacing = fs::exists(path, ec);
    if (replacing && !cmd.force) return schema_error::fail(path_text(path) + " exists; pass --force to replace it");
    const auto kept = replacing ? kept_by_set(path, cmd.values) : std::nullopt;
    HostConfig cfg;
    config::apply(cmd.values, cfg);
    auto saved = config::write_config(path, cfg);
    if (!saved) return std::unexpected(saved.error());
    std::string out = "wrote " + path_text(path) + " for host " + text::escape_quoted(saved->name);
    if (replacing) out += ", starting from the defaults (`config set` changes only the settings it is given)";
    out += "\n" + clamped(cmd.values, *saved);
    if (kept) {
        for (const auto& note : config::reset_notes(*kept, *saved)) out += note + "\n";
    }
    out += work_dir_warning(cmd.values, *saved, path);
    return print_escaped(out);
}

Status set(const fs::path& path, const cli::ConfigSet& cmd) {
    std::error_code ec;
    const bool existed = fs::exists(path, ec);
    auto base = existed ? HostConfig::load(path, HostConfig::UnknownKeys::warn, HostConfig::ApiBase::unchecked)
                                     : HostConfig::parse("");
    if (!base) return std::unexpected(base.error());
    config::apply(cmd.values, *base);
    auto saved = config::write_config(path, *base);
    if (!saved) return std::unexpected(saved.error());
    // A daemon reads its configuration once, when it starts.
    return print((existed ? "updated " : "wrote new file ") + path_text(path) + "\n" + clamped(cmd.values, *saved) +
                 work_dir_warning(cmd.values, *saved, path) +
                 (existed ? "a `morvane-hostd run` already running keeps its settings until it is restarted\n" : ""));
}

Status show(const fs::path& path, const cli::ConfigShow& cmd) {
    // What `config show` prints is the document alone, fit to be saved as a file.
    auto cfg = HostConfig::load(path, HostConfig::UnknownKeys::quiet);
    if (!cfg) return std::unexpected(cfg.error());
    // Escaped as JSON and TOML both write a character in a string ("\u009b"), so that the
    // document is the same one and a terminal acts on none of its texts.
    if (cmd.json) {
        auto text = cfg->to_json_pretty();
        if (!text) return std::unexpected(schema_error::context_error(text.error(), "encode config"));
        return print_escaped(*text + "\n");
    }
    auto text = cfg->to_toml();
    if (!text) return std::unexpected(text.error());
    return print_escaped(*text);
}

}  // namespace

Task<Status> config(const cli::Cli& cli, const cli::Config& cmd) {
    auto path = config_path(cli);
    if (!path) co_return std::unexpected(path.error());
    co_return std::visit(
        [&](const auto& sub) -> Status {
            using T = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<T, cli::ConfigInit>) return init(*path, sub);
            else if constexpr (std::is_same_v<T, cli::ConfigSet>) return set(*path, sub);
            else return show(*path, sub);
        },
        cmd.command);
}

}  // namespace morvane::host_core::commands
