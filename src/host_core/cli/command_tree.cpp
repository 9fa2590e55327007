/*
 * Declares the command line as data and reads its values back. settings() is the one table behind
 * the options of `config init` and `config set`: settings_options copies its specs into the tree,
 * and read_config_values walks the same table to fill ConfigValues from the matches. build_tree
 * assembles the subcommands once, and command() hands that tree out. The parse functions at the
 * end turn raw text into a value or nothing, and convert relies on them for text that was checked
 * earlier.
 */
#include "host_core/cli/command_tree.hpp"

#include <fmt/format.h>

#include "host_core/config/config.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace morvane::host_core::cli {
namespace {

// Left undefined for other types, so a ConfigValues member of a new type does not compile in the
// table until its kind is added here.
template <class T>
struct KindOf;
template <>
struct KindOf<std::string> {
    static constexpr ValueKind value = ValueKind::Text;
};
template <>
struct KindOf<std::filesystem::path> {
    static constexpr ValueKind value = ValueKind::Path;
};
template <>
struct KindOf<bool> {
    static constexpr ValueKind value = ValueKind::Bool;
};
template <>
struct KindOf<std::uint32_t> {
    static constexpr ValueKind value = ValueKind::U32;
};
template <>
struct KindOf<std::uint64_t> {
    static constexpr ValueKind value = ValueKind::U64;
};
template <>
struct KindOf<double> {
    static constexpr ValueKind value = ValueKind::F64;
};

// Reads a value the matcher has already checked.
template <class T>
T convert(const std::string& raw) {
    // Text and paths are taken as they are. The branches below dereference the parse result
    // unchecked, so raw must already have passed the same parser with the same limit.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>) {
        return T(raw);
    } else if constexpr (std::is_same_v<T, bool>) {
        return *parse_bool(raw);
    } else if constexpr (std::is_same_v<T, double>) {
        return *parse_float(raw);
    } else {
        // The limit is that of the target type, which keeps the cast from losing bits: for a
        // 32-bit member 4294967295 is read and 4294967296 gives no value.
        return static_cast<T>(*parse_unsigned(raw, std::numeric_limits<T>::max()));
    }
}

// Takes the value type out of a pointer to member: &ConfigValues::max_dpods, a
// std::optional<std::uint32_t>, gives std::uint32_t. A member that is not optional has no match
// and does not compile.
template <class T>
struct MemberType;
template <class T>
struct MemberType<std::optional<T> ConfigValues::*> {
    using type = T;
};

// One settings option, declared from its member: the option name is the member name
// with hyphens, the value name the member name in upper case, the kind the member's type.
struct Setting {
    OptionSpec spec;
    // Converts the raw text and stores it in the one member this entry was made for.
    void (*read)(const std::string& raw, ConfigValues& out);
};

// For "max_dpods" this gives the option `max-dpods`, the value name MAX_DPODS and the kind U32.
// The name is passed as text beside the member and nothing compares the two, so both must be
// changed together.
template <auto Member>
Setting setting(std::string_view member_name, std::string_view help = {}) {
    using T = typename MemberType<decltype(Member)>::type;
    Setting s;
    s.spec.name = std::string(member_name);
    std::replace(s.spec.name.begin(), s.spec.name.end(), '_', '-');
    s.spec.value_name = std::string(member_name);
    // The cast to unsigned char is needed because toupper is undefined for a negative char.
    std::transform(s.spec.value_name.begin(), s.spec.value_name.end(), s.spec.value_name.begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    s.spec.kind = KindOf<T>::value;
    s.spec.help = std::string(help);
    // Member is a template argument, so the lambda captures nothing and can be stored as a plain
    // function pointer.
    s.read = [](const std::string& raw, ConfigValues& out) { out.*Member = convert<T>(raw); };
    return s;
}

// A new setting needs its member in ConfigValues and one entry here; the options of both config
// subcommands and the reading of their values follow from that. The order here is the order in
// which the options are declared and applied.
const std::vector<Setting>& settings() {
    static const std::vector<Setting> all = {
        setting<&ConfigValues::name>("name"),
        setting<&ConfigValues::api_base>("api_base"),
        setting<&ConfigValues::enabled>("enabled"),
        setting<&ConfigValues::max_dpods>("max_dpods"),
        setting<&ConfigValues::cpus_per_dpod>("cpus_per_dpod", "CPU cap per d-pod; 0 removes it"),
        setting<&ConfigValues::memory_mib_per_dpod>("memory_mib_per_dpod", "Memory cap per d-pod in MiB; 0 removes it"),
        setting<&ConfigValues::data_dir>("data_dir", "Where each d-pod's `.ai` directory lives on this machine"),
        setting<&ConfigValues::token_file>("token_file", "File holding the owner's API key"),
        setting<&ConfigValues::interval_secs>(
            "interval_secs", fmt::format("Seconds between two turns of `run`, {} to {} (less is raised to {}, more "
                                         "lowered to {})",
                                         config::INTERVAL_MIN_SECS, config::INTERVAL_MAX_SECS,
                                         config::INTERVAL_MIN_SECS, config::INTERVAL_MAX_SECS)),
        setting<&ConfigValues::backup_interval_mins>(
            "backup_interval_mins",
            fmt::format("Minutes between `.ai` backups, {} to {} (less is raised to {}); 0 turns them off",
                        config::BACKUP_MIN_MINS, config::BACKUP_MAX_MINS, config::BACKUP_MIN_MINS)),
        setting<&ConfigValues::restic_path>("restic_path", "restic binary to run backups with"),
        setting<&ConfigValues::dpods>("dpods", "Run d-pods (needs Docker). Off leaves a builder-only host"),
        setting<&ConfigValues::builder_allowed>(
            "builder_allowed",
            "Allow a native cargo builder here. The owner's server-side setting (`mgc dpod host-builder <host>`) "
            "turns it on; false is a local veto"),
        setting<&ConfigValues::builder_repo_url>(
            "builder_repo_url",
            "Repository the builder clones, with the server-issued read token when the heartbeat sends one and this "
            "machine's git credentials otherwise"),
        setting<&ConfigValues::builder_work_dir>("builder_work_dir", "Builder checkouts, target dirs and logs"),
        setting<&ConfigValues::builder_cargo_slots>(
            "builder_cargo_slots",
            fmt::format("Concurrent Cargo requests, 1 to {} (0 is raised to 1, more lowered to {}), each with its own "
                        "checkout",
                        config::CARGO_SLOTS_MAX, config::CARGO_SLOTS_MAX)),
        setting<&ConfigValues::builder_jobs>("builder_jobs", "`CARGO_BUILD_JOBS` for builder requests; 0 uses every core"),
    };
    return all;
}

OptionSpec value_option(std::string name, std::string value_name, ValueKind kind, bool required,
                        std::string default_value = {}) {
    OptionSpec o;
    o.name = std::move(name);
    o.value_name = std::move(value_name);
    o.kind = kind;
    o.required = required;
    o.default_value = std::move(default_value);
    return o;
}

// Sets only the name and help; kind and value name stay as OptionSpec starts them. read_cli asks
// only whether such an option is present.
OptionSpec flag(std::string name, std::string help) {
    OptionSpec o;
    o.name = std::move(name);
    o.help = std::move(help);
    return o;
}

// Returns fresh copies, so `init` can add `force` to its own list without `set` gaining it.
std::vector<OptionSpec> settings_options() {
    std::vector<OptionSpec> out;
    for (const auto& s : settings()) out.push_back(s.spec);
    return out;
}

// The specs are filled by position: name, help text, options, subcommands, and a last member that
// only the root sets, to MORVANE_VERSION. A member added to CommandSpec ahead of these would shift
// them all.
CommandSpec build_tree() {
    OptionSpec config = value_option("config", "CONFIG", ValueKind::Path, false);
    config.help = "Config file; defaults to ~/.morvane/host/config.toml";
    // read_cli looks this option up before it looks at the subcommand, so its value applies to
    // each of them.
    config.global = true;

    CommandSpec init{"init", "Write a config file from the defaults and the settings given", settings_options(), {},
                     {}};
    // Must come before root is built, since the braces below copy init as it is at that point.
    init.options.push_back(
        flag("force", "Replace an existing config; every setting not given goes back to its default"));

    // Each subcommand named here needs its branch in read_cli; without one a matched command would
    // end in the "wasn't recognized" message. Options are looked up there by these names too,
    // without the leading dashes.
    CommandSpec root{
        std::string(PROGRAM_NAME),
        "Run Morvane d-pods on this machine's Docker",
        {config},
        {
            {"run", "Heartbeat and reconcile until interrupted", {flag("once", "Run a single tick and exit")}, {}, {}},
            {"status", "Print the last recorded status", {}, {}, {}},
            {"backup",
             "Back one environment's `.ai` directory up now",
             {value_option("env", "ENV", ValueKind::Id, true)},
             {},
             {}},
            {"snapshots",
             "List one environment's backups",
             {value_option("env", "ENV", ValueKind::Id, true)},
             {},
             {}},
            {"restore",
             "Restore a backup into a directory; the d-pod's own `.ai` directory is left alone",
             {value_option("env", "ENV", ValueKind::Id, true),
              value_option("target", "TARGET", ValueKind::Path, true),
              value_option("snapshot", "SNAPSHOT", ValueKind::Text, false, "latest")},
             {},
             {}},
            {"config",
             "Manage the config file",
             {},
             {
                 init,
                 {"set",
                  fmt::format("Change the given settings, creating the file when it is missing. A running daemon picks "
                              "the change up when it restarts. A value outside its range is moved into it and said: "
                              "interval_secs {} to {}, backup_interval_mins {} to {} (0 turns backups off), "
                              "builder.cargo_slots 1 to {}",
                              config::INTERVAL_MIN_SECS, config::INTERVAL_MAX_SECS, config::BACKUP_MIN_MINS,
                              config::BACKUP_MAX_MINS, config::CARGO_SLOTS_MAX),
                  settings_options(),
                  {},
                  {}},
                 {"show", "Print the effective config", {flag("json", "JSON instead of TOML, for the desktop app")}, {},
                  {}},
             },
             {}},
        },
        MORVANE_VERSION,
    };
    return root;
}

}  // namespace

// Compares the whole name, without dashes, and gives null when there is none. The pointer leads
// into this spec's own vector, so it lasts only as long as the spec lives and its options are not
// changed.
const OptionSpec* CommandSpec::option(std::string_view long_name) const {
    const auto it = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.name == long_name; });
    return it == options.end() ? nullptr : &*it;
}

const CommandSpec* CommandSpec::subcommand(std::string_view command_name) const {
    const auto it =
        std::find_if(subcommands.begin(), subcommands.end(), [&](const auto& c) { return c.name == command_name; });
    return it == subcommands.end() ? nullptr : &*it;
}

// Built on the first call and kept until the program ends, so pointers into the tree stay good
// between calls.
const CommandSpec& command() {
    static const CommandSpec tree = build_tree();
    return tree;
}

// Null tells an option that has no entry from one whose value is an empty string.
const std::string* Matches::value(std::string_view long_name) const {
    const auto it = values.find(long_name);
    return it == values.end() ? nullptr : &it->second;
}

// A setting without a value in the matches stays nullopt, which keeps "not given" apart from a
// given `0` or `false`; parse_args relies on this to spot an empty `config set`.
ConfigValues read_config_values(const Matches& matches) {
    ConfigValues out;
    for (const auto& s : settings()) {
        if (const std::string* raw = matches.value(s.spec.name)) s.read(*raw, out);
    }
    return out;
}

// Takes exactly these two spellings: `True`, `1` and an empty text give nothing.
std::optional<bool> parse_bool(std::string_view raw) {
    if (raw == "true") return true;
    if (raw == "false") return false;
    return std::nullopt;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view raw, std::uint64_t max) {
    // from_chars takes no leading plus, so one is dropped here: `+5` reads as 5, while `++5` and
    // `-1` are refused.
    if (raw.starts_with('+')) raw.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
    // The whole text must be used up: `12x` stops at the x and is refused, as are a leading space,
    // a number beyond 64 bits and one above max.
    if (raw.empty() || ec != std::errc{} || end != raw.data() + raw.size() || value > max) return std::nullopt;
    return value;
}

std::optional<double> parse_float(std::string_view raw) {
    std::string_view digits = raw;
    if (digits.starts_with('+')) {
        digits.remove_prefix(1);
        // from_chars does accept a minus, so without this test `+-1.5` would read as -1.5.
        if (digits.starts_with('+') || digits.starts_with('-')) return std::nullopt;
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // As in parse_unsigned, leftover characters refuse the text, and so does a number a double
    // cannot hold, such as `1e400`. `1e3` reads as 1000 and `-1.5` as itself; no range is applied
    // here.
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace morvane::host_core::cli
