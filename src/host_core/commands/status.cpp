// `status`: print the status the daemon wrote last, normalised through its record.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "host_core/commands/commands.hpp"
#include "host_core/config/config.hpp"
#include "host_core/config/io_text.hpp"
#include "host_core/run/status.hpp"
#include "text/text.hpp"

namespace morvane::host_core::commands {

Task<Status> status(const cli::Cli& cli) {
    auto path = cli.config ? Result<std::filesystem::path>(*cli.config) : config::default_config_path();
    if (!path) co_return std::unexpected(std::move(path.error()));
    const auto status_path = config::status_path_for(*path);
    auto record = run::read_status(status_path);
    if (!record) {
        // The configuration itself is not read, but without it there is no status either:
        // when neither is there, the missing file to name is the configuration.
        struct stat info {};
        if (::lstat(status_path.c_str(), &info) != 0 && errno == ENOENT) {
            if (auto missing = config::missing_config_error(*path)) co_return std::unexpected(std::move(*missing));
            // A configuration and no status: the daemon has not ended a turn yet.
            const auto default_path = config::default_config_path();
            const std::string run = default_path && *default_path == *path
                                        ? "morvane-hostd run"
                                        : "morvane-hostd --config " + config::shell_word(*path) + " run";
            co_return schema_error::fail(fmt::format("no turn has run yet, so there is no {}: `{}` writes it after each turn",
                                                     config::path_text(status_path), run));
        }
        co_return std::unexpected(std::move(record.error()));
    }
    auto text = run::status_text(*record, "encode status");
    if (!text) co_return std::unexpected(std::move(text.error()));
    // The status quotes the control plane's and Docker's texts: no control character of
    // theirs reaches the terminal.
    *text += '\n';
    co_return print_escaped(*text);
}

}  // namespace morvane::host_core::commands
