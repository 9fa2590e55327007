#pragma once
// The declared command tree of morvane-hostd: every command, option, value name,
// default and help text, as data. The parser matches against it and renders help and
// usage from it; `read_cli` turns a match into `Cli`.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/cli/cli.hpp"

namespace morvane::host_core::cli {

inline constexpr std::string_view PROGRAM_NAME = "morvane-hostd";

enum class ValueKind {
    Flag,  // no value; true when given
    Text,  // valid UTF-8 text
    Id,    // valid UTF-8 text that is not empty: an environment id
    Path,  // any bytes
    Bool,  // "true" or "false"
    U32,
    U64,
    F64,
};

struct OptionSpec {
    std::string name;        // long name without the dashes, e.g. "max-dpods"
    std::string value_name;  // e.g. "MAX_DPODS"; empty for flags
    ValueKind kind = ValueKind::Flag;
    bool required = false;
    std::string default_value;  // shown in help and used when not given; empty for none
    std::string help;
    bool global = false;  // may be written at any level of the tree
};

struct CommandSpec {
    std::string name;
    std::string about;
    std::vector<OptionSpec> options;
    std::vector<CommandSpec> subcommands;  // when not empty, one of them is required
    std::string version;                   // when set, offers --version / -V

    const OptionSpec* option(std::string_view long_name) const;
    const CommandSpec* subcommand(std::string_view command_name) const;
};

// The whole tree, rooted at the command "morvane-hostd".
const CommandSpec& command();

// What a command line matched: the chosen subcommands from the root down, and the raw
// value of every option given (flags as "true"), each already checked against its kind.
struct Matches {
    std::vector<std::string> path;
    std::map<std::string, std::string, std::less<>> values;

    const std::string* value(std::string_view long_name) const;
};

// The sixteen settings of `config init` and `config set`, read from a match; each
// absent unless given.
ConfigValues read_config_values(const Matches& matches);

// Value checks shared by the matcher and the reader: nothing when `raw` is not a value
// of the kind.
std::optional<bool> parse_bool(std::string_view raw);
std::optional<std::uint64_t> parse_unsigned(std::string_view raw, std::uint64_t max);
std::optional<double> parse_float(std::string_view raw);

}  // namespace morvane::host_core::cli
