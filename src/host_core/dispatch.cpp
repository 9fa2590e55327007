/*
 * Hands the parsed command line to its command and maps the result to an exit status. The pointers
 * dispatch takes into cli stay good across each co_await, because the coroutine owns its by-value
 * parameter. ending_for then turns the Result into a status and, after an error, a line to print.
 */
#include "host_core/dispatch.hpp"

#include <fmt/format.h>

#include "host_core/commands/commands.hpp"
#include "text/text.hpp"

namespace morvane::host_core {

namespace {
constexpr int EXIT_ERROR = 1;
constexpr int EXIT_RESTART = 75;
}  // namespace

runtime::Task<Result<Outcome>> dispatch(cli::Cli cli) {
    if (const auto* run = std::get_if<cli::Run>(&cli.subcommand)) {
        auto ran = co_await commands::run(cli, *run);
        if (!ran) co_return std::unexpected(std::move(ran.error()));
        co_return *ran == commands::RunExit::Updated ? Outcome::Restart : Outcome::Done;
    }

    // Starts as success, so a subcommand that matches no branch below ends as Done.
    Status done;
    if (std::holds_alternative<cli::StatusCmd>(cli.subcommand)) {
        done = co_await commands::status(cli);
    } else if (const auto* backup = std::get_if<cli::Backup>(&cli.subcommand)) {
        done = co_await commands::backup(cli, *backup);
    } else if (const auto* snapshots = std::get_if<cli::Snapshots>(&cli.subcommand)) {
        done = co_await commands::snapshots(cli, *snapshots);
    } else if (const auto* restore = std::get_if<cli::Restore>(&cli.subcommand)) {
        done = co_await commands::restore(cli, *restore);
    } else if (const auto* config = std::get_if<cli::Config>(&cli.subcommand)) {
        done = co_await commands::config(cli, *config);
    }
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Outcome::Done;
}

Ending ending_for(const Result<Outcome>& outcome) {
    // The line break is part of the format, outside the escaped text, so it is not escaped along
    // with the message's own control characters.
    if (!outcome) return {EXIT_ERROR, fmt::format("morvane-hostd: {}\n", text::escape_controls(outcome.error().display()))};
    return {*outcome == Outcome::Restart ? EXIT_RESTART : 0, {}};
}

}  // namespace morvane::host_core
