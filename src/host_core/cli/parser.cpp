/*
 * Walks the arguments once from left to right while holding a current level: the command reached
 * so far and the options that may be written there. Options are stored by long name, bare words
 * descend into a subcommand, and the first error or help request ends the walk with a finished
 * text and status. A missing subcommand or required option is looked for only when the arguments
 * run out. Help, usage and errors are rendered from the same level the matcher uses, so they list
 * the declared options it accepts at that point.
 */
#include "host_core/cli/parser.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>

#include "text/text.hpp"

namespace morvane::host_core::cli {
namespace {

constexpr std::string_view HELP_ABOUT = "Print this message or the help of the given subcommand(s)";

// A command reached from the root, with the options that may be written there.
struct Level {
    // Borrowed from the command tree, like the option pointers below, so the tree must outlive the
    // level.
    const CommandSpec* cmd = nullptr;
    std::string full_name;                   // "morvane-hostd config set"
    std::vector<const OptionSpec*> options;  // its own, then the global ones of its ancestors
};

Level root_level(const CommandSpec& root) {
    Level level{&root, root.name, {}};
    for (const auto& o : root.options) level.options.push_back(&o);
    return level;
}

// The parent's list already carries the global options from further up, so one pass over it is
// enough at any depth. An option that is not global drops out here: it is accepted before the
// subcommand's name but not after it.
Level enter(const Level& parent, const CommandSpec& sub) {
    Level level{&sub, parent.full_name + " " + sub.name, {}};
    for (const auto& o : sub.options) level.options.push_back(&o);
    for (const OptionSpec* o : parent.options) {
        if (o->global) level.options.push_back(o);
    }
    return level;
}

// The level reached by `path`; stops at the first name that is no subcommand.
Level walk(const CommandSpec& root, std::span<const std::string> path) {
    Level level = root_level(root);
    for (const auto& name : path) {
        const CommandSpec* sub = level.cmd->subcommand(name);
        if (sub == nullptr) break;
        level = enter(level, *sub);
    }
    return level;
}

// The command's own options come first in the list, so one of them hides an inherited global
// option of the same name.
const OptionSpec* find_option(const Level& level, std::string_view name) {
    const auto it = std::find_if(level.options.begin(), level.options.end(),
                                 [&](const OptionSpec* o) { return o->name == name; });
    return it == level.options.end() ? nullptr : *it;
}

std::string display(const OptionSpec& o) {
    return o.kind == ValueKind::Flag ? "--" + o.name : fmt::format("--{} <{}>", o.name, o.value_name);
}

std::string usage(const Level& level) {
    // Every command takes --help, so [OPTIONS] always applies.
    std::string out = level.full_name + " [OPTIONS]";
    for (const OptionSpec* o : level.options) {
        if (o->required) out += " " + display(*o);
    }
    if (!level.cmd->subcommands.empty()) out += " <COMMAND>";
    return out;
}

std::string render_help(const Level& level) {
    const CommandSpec& cmd = *level.cmd;
    std::string out;
    if (!cmd.about.empty()) out += cmd.about + "\n\n";
    out += "Usage: " + usage(level) + "\n";

    if (!cmd.subcommands.empty()) {
        std::size_t width = 4;  // "help"
        for (const auto& s : cmd.subcommands) width = std::max(width, s.name.size());
        out += "\nCommands:\n";
        // The inner braces take the next argument as the column width, so the order is name,
        // width, text.
        for (const auto& s : cmd.subcommands) out += fmt::format("  {:<{}}  {}\n", s.name, width, s.about);
        // The matcher handles `help` itself and takes its row from here, not from the tree.
        out += fmt::format("  {:<{}}  {}\n", "help", width, HELP_ABOUT);
    }

    struct Row {
        std::string left;
        std::string right;
    };
    // Rows are gathered before anything is written because the column width depends on the longest
    // left side.
    std::vector<Row> rows;
    for (const OptionSpec* o : level.options) {
        std::string right = o->help;
        const auto add = [&](std::string_view extra) {
            if (!right.empty()) right += ' ';
            right += extra;
        };
        if (!o->default_value.empty()) add(fmt::format("[default: {}]", o->default_value));
        if (o->kind == ValueKind::Bool) add("[possible values: true, false]");
        // Six spaces are the width of "  -h, ", which lines the long names up with "--help".
        rows.push_back({"      " + display(*o), right});
    }
    rows.push_back({"  -h, --help", "Print help"});
    if (!cmd.version.empty()) rows.push_back({"  -V, --version", "Print version"});
    std::size_t width = 0;
    for (const auto& r : rows) width = std::max(width, r.left.size());
    out += "\nOptions:\n";
    for (const auto& r : rows) {
        // A row without a description is written unpadded, so it leaves no trailing spaces.
        out += r.right.empty() ? r.left + "\n" : fmt::format("{:<{}}  {}\n", r.left, width, r.right);
    }
    return out;
}

std::string render_error(const Level& level, std::string_view message) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage(level));
}

// Quoted for a message; bytes that are not UTF-8 are shown replaced.
std::string shown(std::string_view raw) { return "'" + text::from_utf8_lossy(raw) + "'"; }

// Whether the argument after a valued option is taken as its value. Options are not,
// except for negative numbers, so that "--max-dpods -1" reports the bad number.
bool usable_as_value(std::string_view next) {
    // An empty argument and a lone "-" pass, as do "-1" and "-.5". With "--env --json" the second
    // is not swallowed, and the missing value is reported. A text such as "-x" can still be given
    // as "--name=-x", since inline values skip this test.
    if (next.size() < 2 || next[0] != '-') return true;
    const char c = next[1];
    return (c >= '0' && c <= '9') || c == '.';
}

// Nothing when `raw` is a value of the option's kind; otherwise why not.
std::optional<std::string> check_value(const OptionSpec& o, std::string_view raw) {
    switch (o.kind) {
        case ValueKind::Flag:
        case ValueKind::Path:
            return std::nullopt;
        case ValueKind::Text:
        case ValueKind::Id:
            if (!text::is_valid_utf8(raw)) return fmt::format("invalid value {} for '{}': not valid UTF-8", shown(raw), display(o));
            // An empty id would name no environment's directory but the data directory's "ai".
            if (o.kind == ValueKind::Id && raw.empty()) {
                return fmt::format("invalid value {} for '{}': an environment id cannot be empty", shown(raw), display(o));
            }
            return std::nullopt;
        case ValueKind::Bool:
            if (parse_bool(raw)) return std::nullopt;
            return fmt::format("invalid value {} for '{}'\n  [possible values: true, false]", shown(raw), display(o));
        case ValueKind::U32:
        case ValueKind::U64: {
            // One bound serves both the check and the message, so a U32 option reports "from 0 to
            // 4294967295".
            const std::uint64_t max = o.kind == ValueKind::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                               : std::numeric_limits<std::uint64_t>::max();
            if (parse_unsigned(raw, max)) return std::nullopt;
            return fmt::format("invalid value {} for '{}': expected a whole number from 0 to {}", shown(raw), display(o),
                               max);
        }
        case ValueKind::F64:
            if (parse_float(raw)) return std::nullopt;
            return fmt::format("invalid value {} for '{}': expected a number", shown(raw), display(o));
    }
    return std::nullopt;
}

// The usage shown is that of the level passed in, so callers hand over the level reached when the
// problem was found.
ParseExit fail(const Level& level, std::string_view message) { return {2, OutStream::Stderr, render_error(level, message)}; }

ParseExit show_help(const Level& level) { return {0, OutStream::Stdout, render_help(level)}; }

// `help [COMMAND]...` below `level`: the help of the named command.
ParseExit help_subcommand(Level level, std::span<const std::string> names) {
    // Every remaining argument is read as a command name, so an option written after `help` is
    // reported as an unrecognized subcommand. With no names the loop is skipped and the current
    // level's own help is shown.
    for (const auto& name : names) {
        const CommandSpec* sub = level.cmd->subcommand(name);
        if (sub == nullptr) return fail(level, fmt::format("unrecognized subcommand {}", shown(name)));
        level = enter(level, *sub);
    }
    return show_help(level);
}

}  // namespace

std::variant<Matches, ParseExit> match_args(const CommandSpec& root, std::span<const std::string> args) {
    Level level = root_level(root);
    // Nothing typed counts as an error, hence status 2 and standard error, whereas help that was
    // asked for gives 0 on standard output.
    if (args.empty()) return ParseExit{2, OutStream::Stderr, render_help(level)};

    Matches matches;
    std::size_t entered_at = 0;  // index of the first argument after the current command's name
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];

        if (arg == "--") {
            // No command takes positional arguments, so "--" may only come last. The break still
            // leads to the closing checks for a subcommand and required options.
            if (i + 1 < args.size()) return fail(level, fmt::format("unexpected argument {} found", shown(args[i + 1])));
            break;
        }

        if (arg.starts_with("--")) {
            const auto eq = arg.find('=');
            // Splits at the first "=" only. For "--env=a=b" the sign is at index 5, so 3
            // characters after the dashes give "env", and the value is "a=b".
            const std::string_view name = std::string_view(arg).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            // "--env=" yields an empty value, which is different from none: check_value then
            // decides whether the kind allows it.
            const std::optional<std::string_view> inline_value =
                eq == std::string::npos ? std::nullopt : std::optional(std::string_view(arg).substr(eq + 1));

            // Answered before the closing checks, so a command's help can be read without its
            // required options. An error further left still wins, because the walk has already
            // ended there.
            if (name == "help" && !inline_value) return show_help(level);
            // Offered only where the current command has a version set, though the text printed is
            // the root's.
            if (name == "version" && !inline_value && !level.cmd->version.empty()) {
                return ParseExit{0, OutStream::Stdout, version_text(root)};
            }
            const OptionSpec* o = find_option(level, name);
            if (o == nullptr) return fail(level, fmt::format("unexpected argument {} found", shown(arg)));
            // Values are keyed by long name alone, so a global option written before a subcommand
            // and again after it counts as given twice.
            if (matches.values.contains(o->name)) {
                return fail(level, fmt::format("the argument '{}' cannot be used multiple times", display(*o)));
            }
            if (o->kind == ValueKind::Flag) {
                if (inline_value) {
                    return fail(level, fmt::format("unexpected value {} for '{}' found; no more were expected",
                                                   shown(*inline_value), display(*o)));
                }
                matches.values.emplace(o->name, "true");
                continue;
            }
            std::string value;
            if (inline_value) {
                value = std::string(*inline_value);
            } else if (i + 1 < args.size() && usable_as_value(args[i + 1])) {
                // Moves the index past the value, or the loop would next read it as a command
                // name.
                value = args[++i];
            } else {
                return fail(level, fmt::format("a value is required for '{}' but none was supplied", display(*o)));
            }
            // Checked before it is stored, so whoever reads the matches finds only values that fit
            // their option's kind.
            if (const auto why = check_value(*o, value)) return fail(level, *why);
            matches.values.emplace(o->name, std::move(value));
            continue;
        }

        // A lone "-" is not an option and falls through to the command names. Short options cannot
        // be joined: "-hV" is unexpected.
        if (arg.size() > 1 && arg[0] == '-') {
            if (arg == "-h") return show_help(level);
            if (arg == "-V" && !level.cmd->version.empty()) return ParseExit{0, OutStream::Stdout, version_text(root)};
            return fail(level, fmt::format("unexpected argument {} found", shown(arg)));
        }

        if (level.cmd->subcommands.empty()) return fail(level, fmt::format("unexpected argument {} found", shown(arg)));
        // When `help` is the last argument, the subspan starts at the end and is empty, which is
        // valid.
        if (arg == "help") return help_subcommand(level, args.subspan(i + 1));
        const CommandSpec* sub = level.cmd->subcommand(arg);
        if (sub == nullptr) return fail(level, fmt::format("unrecognized subcommand {}", shown(arg)));
        level = enter(level, *sub);
        matches.path.push_back(arg);
        // For "config" alone this becomes 1, equal to the argument count, and the full help is
        // shown. For "config --" it is 1 of 2, so the shorter error listing the subcommands is
        // given.
        entered_at = i + 1;
    }

    if (!level.cmd->subcommands.empty()) {
        // A command that needs a subcommand and got nothing at all shows its help instead.
        if (entered_at == args.size()) return ParseExit{2, OutStream::Stderr, render_help(level)};
        std::string names;
        // Each name brings its own ", " and the message ends the list with "help", as in "init,
        // set, help".
        for (const auto& s : level.cmd->subcommands) names += s.name + ", ";
        return fail(level, fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}help]",
                                       level.full_name, names));
    }

    // Covers the options in force at the last command reached, inherited global ones included, and
    // gathers all that are missing into one report.
    std::string missing;
    for (const OptionSpec* o : level.options) {
        if (o->required && !matches.values.contains(o->name)) missing += "\n  " + display(*o);
    }
    if (!missing.empty()) return fail(level, "the following required arguments were not provided:" + missing);

    return matches;
}

// An unknown name in the path is no error: the help is that of the deepest command found before
// it.
std::string help_text(const CommandSpec& root, std::span<const std::string> path) {
    return render_help(walk(root, path));
}

// Lets a caller that holds only subcommand names, such as Matches::path, report a problem in the
// same form as match_args.
std::string error_text(const CommandSpec& root, std::span<const std::string> path, std::string_view message) {
    return render_error(walk(root, path), message);
}

std::string version_text(const CommandSpec& root) { return fmt::format("{} {}\n", root.name, root.version); }

}  // namespace morvane::host_core::cli
