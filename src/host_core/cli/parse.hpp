#pragma once
// The command line as a pure function: arguments in, either the parsed `Cli` or what
// the process should print and exit with.

#include <span>
#include <string>
#include <variant>

#include "host_core/cli/cli.hpp"
#include "host_core/cli/parser.hpp"

namespace morvane::host_core::cli {

using ParseOutcome = std::variant<Cli, ParseExit>;

// `argv` holds the program name first; its value is not used.
ParseOutcome parse_args(std::span<const std::string> argv);

// Turns a match into `Cli`. Fails only when the declared tree and this reader disagree,
// with a message for the parser's error report.
std::variant<Cli, std::string> read_cli(const Matches& matches);

// Writes the text to its stream; gives the status to end the process with: `exit.status`,
// or 1 when the text could not be written to standard output (said on standard error).
int print(const ParseExit& exit);

}  // namespace morvane::host_core::cli
