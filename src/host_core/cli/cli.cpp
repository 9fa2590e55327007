/*
 * Turns the process's arguments into a typed Cli, or into a text with an exit status. Cli::parse
 * hands the arguments to parse_args, which matches them against the tree from command() and has
 * read_cli build the subcommand's struct from the matches. Arguments that lead to no command come
 * back as a ParseExit, which Cli::parse prints before it ends the process. parse_args itself
 * neither prints nor exits.
 */
#include "host_core/cli/cli.hpp"

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

#include "host_core/cli/command_tree.hpp"
#include "host_core/cli/parse.hpp"
#include "host_core/files/replace_file.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::cli {
namespace {

std::string required_missing(std::string_view member) {
    return fmt::format("the following required argument was not provided: {}", member);
}

// The message for `config set` without a setting: the options it takes, one a line, as
// the parser lists missing required arguments.
std::string no_setting_given(const CommandSpec& root) {
    std::string message = "at least one setting to change is required:";
    // Both lookups rely on build_tree declaring `config` and `set` under these names, as
    // subcommand gives null for an unknown one.
    for (const auto& option : root.subcommand("config")->subcommand("set")->options) {
        // A global option such as --config changes no setting, so it is not offered. A settings
        // option gives a line like `--max-dpods <MAX_DPODS>`.
        if (!option.global) message += fmt::format("\n  --{} <{}>", option.name, option.value_name);
    }
    return message;
}

}  // namespace

// Builds the command from the matched names and values; the string alternative is an error message
// that parse_args wraps in the usage text. The names compared here must stay equal to those in
// build_tree.
std::variant<Cli, std::string> read_cli(const Matches& m) {
    Cli cli;
    if (const std::string* config = m.value("config")) cli.config = std::filesystem::path(*config);
    if (m.path.empty()) return std::string("a subcommand is required but one was not provided");

    const std::string& name = m.path[0];
    const auto text = [&](std::string_view option) -> const std::string* { return m.value(option); };
    // Presence alone counts; the stored text is not looked at.
    const auto flag = [&](std::string_view option) { return m.value(option) != nullptr; };

    if (name == "run") {
        cli.subcommand = Run{flag("once")};
    } else if (name == "status") {
        cli.subcommand = StatusCmd{};
    } else if (name == "backup" || name == "snapshots") {
        const std::string* env = text("env");
        if (env == nullptr) return required_missing("env");
        if (name == "backup") {
            cli.subcommand = Backup{*env};
        } else {
            cli.subcommand = Snapshots{*env};
        }
    } else if (name == "restore") {
        const std::string* env = text("env");
        const std::string* target = text("target");
        if (env == nullptr) return required_missing("env");
        if (target == nullptr) return required_missing("target");
        Restore r{*env, std::filesystem::path(*target)};
        // Without a value in the matches, the struct's own "latest" stays, the same default
        // build_tree declares for the option.
        if (const std::string* snapshot = text("snapshot")) r.snapshot = *snapshot;
        cli.subcommand = std::move(r);
    } else if (name == "config") {
        if (m.path.size() < 2) return std::string("a subcommand is required but one was not provided");
        const std::string& sub = m.path[1];
        if (sub == "init") {
            cli.subcommand = Config{ConfigInit{read_config_values(m), flag("force")}};
        } else if (sub == "set") {
            cli.subcommand = Config{ConfigSet{read_config_values(m)}};
        } else if (sub == "show") {
            cli.subcommand = Config{ConfigShow{flag("json")}};
        } else {
            return fmt::format("the subcommand '{}' wasn't recognized", sub);
        }
    } else {
        return fmt::format("the subcommand '{}' wasn't recognized", name);
    }
    return cli;
}

ParseOutcome parse_args(std::span<const std::string> argv) {
    const CommandSpec& root = command();
    // The program name is dropped first. An empty span is passed as it is, because subspan(1) on
    // it would be undefined.
    auto matched = match_args(root, argv.empty() ? argv : argv.subspan(1));
    if (auto* exit = std::get_if<ParseExit>(&matched)) return std::move(*exit);
    auto read = read_cli(std::get<Matches>(matched));
    if (auto* message = std::get_if<std::string>(&read)) {
        return ParseExit{2, OutStream::Stderr, error_text(root, {}, *message)};
    }
    // `config set` with nothing to set would only rewrite the file (and drop its comments).
    if (const auto* config = std::get_if<Config>(&std::get<Cli>(read).subcommand)) {
        // An option given as `false` or `0` still holds a value and so differs from the empty
        // ConfigValues: `config set --enabled false` passes, a bare `config set` does not.
        if (const auto* set = std::get_if<ConfigSet>(&config->command); set && set->values == ConfigValues{}) {
            const std::vector<std::string> path{"config", "set"};
            return ParseExit{2, OutStream::Stderr, error_text(root, path, no_setting_given(root))};
        }
    }
    return std::get<Cli>(std::move(read));
}

int print(const ParseExit& exit) {
    std::FILE* stream = exit.stream == OutStream::Stdout ? stdout : stderr;
    // Cleared so that a value left by an earlier call is not taken for the reason of this write's
    // failure.
    errno = 0;
    // The flush is part of the test because fwrite may only fill the buffer, with the disk's error
    // showing up when it is emptied.
    if (std::fwrite(exit.text.data(), 1, exit.text.size(), stream) == exit.text.size() && std::fflush(stream) == 0) {
        return exit.status;
    }
    // Help or the version that did not reach a full disk is an error; a reader that closed
    // the pipe (`| head`) had all it wanted.
    if (stream != stdout || errno == EPIPE) return exit.status;
    // Saved before the formatting below, which may change errno; 0 means no reason is known and
    // none is printed.
    const int err = errno;
    const std::string reason = err == 0 ? std::string() : " (" + files::errno_message(err) + ")";
    std::fputs(fmt::format("{}: write to standard output{}\n", PROGRAM_NAME, reason).c_str(), stderr);
    return 1;
}

Cli Cli::parse(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    auto outcome = parse_args(args);
    // exit_process must not return: std::get<Cli> below throws when the outcome holds a ParseExit.
    if (auto* exit = std::get_if<ParseExit>(&outcome)) runtime::exit_process(print(*exit));
    return std::get<Cli>(std::move(outcome));
}

}  // namespace morvane::host_core::cli
