#pragma once
// Matches a command line against the declared tree (command_tree.hpp) and renders the
// help, version, usage and error texts. Every option is long ("--name value" or
// "--name=value"); each command also takes -h/--help, the root -V/--version, and a
// command with subcommands a `help [COMMAND]...` subcommand. Options declared global
// may be written at any level. An option may be given once.

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "host_core/cli/command_tree.hpp"

namespace morvane::host_core::cli {

enum class OutStream { Stdout, Stderr };

// The parser's answer when the command line does not lead to a command: a text for
// one stream and the process's exit status (0 after help or version, 2 otherwise).
struct ParseExit {
    int status = 2;
    OutStream stream = OutStream::Stderr;
    std::string text;

    bool operator==(const ParseExit&) const = default;
};

// `args` are the arguments after the program name.
std::variant<Matches, ParseExit> match_args(const CommandSpec& root, std::span<const std::string> args);

// The help of the command reached by `path` (subcommand names below the root).
std::string help_text(const CommandSpec& root, std::span<const std::string> path);

// An error report: the message, the usage of the command reached by `path`, and a hint.
std::string error_text(const CommandSpec& root, std::span<const std::string> path, std::string_view message);

std::string version_text(const CommandSpec& root);

}  // namespace morvane::host_core::cli
