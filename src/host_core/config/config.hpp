#pragma once
// The daemon's configuration: `HostConfig` with the home-builder settings `BuilderConfig`
// nested in it, built once per command from `config.toml` and afterwards only read.
//
//   auto cfg = HostConfig::load(path);          // read, decode, normalise
//   cfg->effective_roles();                      // what the heartbeat sends
//   auto key = cfg->api_key();                   // MORVANE_API_KEY or the token file
//   write_config(path, changed);                 // validate, write "toml.tmp", rename
//
// The same field list drives the TOML file form and the JSON form of `config show --json`.

#include "host_core/plan/limits.hpp"
#include "json_record/shape.hpp"
#include "schema_error/error_info.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::host_core::cli {
struct ConfigValues;
}

namespace morvane::host_core::config {

// Deployment values, fixed at build time (CMake cache variables MORVANE_DEFAULT_API_BASE
// and MORVANE_DEFAULT_BUILDER_REPO_URL).
std::string default_api_base();
std::string default_builder_repo_url();

struct BuilderConfig {
    bool allowed = true;  // a local veto: false never runs the home builder here
    std::string repo_url = default_builder_repo_url();
    std::optional<std::filesystem::path> work_dir;  // default: host directory + "builder"
    std::uint32_t cargo_slots = 1;                  // clamped to 1..=12 on load
    std::uint16_t port = 8844;                      // builder-loop HTTP port; never 0
    std::uint16_t auth_port = 18901;                // loopback authorisation forward; never 0
    std::optional<std::uint32_t> jobs;              // CARGO_BUILD_JOBS; absent uses every core
    std::uint64_t active_idle_secs = 300;           // owner counts as active below this idle time; 0: no throttle
    std::uint32_t active_cargo_slots = 1;
    std::uint32_t active_jobs = 4;
    std::optional<std::uint64_t> disk_min_free_gib;
    std::optional<std::uint64_t> disk_critical_free_gib;

    bool operator==(const BuilderConfig&) const = default;
};

// Owners, besides the host's own, whose environments this host accepts; "*" accepts all.
using AcceptPolicy = std::vector<std::string>;

// The ranges loading and saving hold these settings to; a value outside is clamped.
inline constexpr std::uint64_t INTERVAL_MIN_SECS = 5;
inline constexpr std::uint64_t INTERVAL_MAX_SECS = 300;
inline constexpr std::uint64_t BACKUP_MIN_MINS = 15;  // 0, which turns backups off, is kept
inline constexpr std::uint64_t BACKUP_MAX_MINS = 10080;  // one week
inline constexpr std::uint32_t CARGO_SLOTS_MAX = 12;

inline constexpr std::string_view DPOD_ROLE = "dpod";
inline constexpr std::string_view BUILDER_ROLE = "builder";

struct HostConfig {
    std::string api_base = default_api_base();
    std::string name;  // blank: the machine's sanitised host name (on load)
    bool enabled = true;
    std::uint32_t max_dpods = 2;
    double cpus_per_dpod = 4.0;                 // 0 removes the cap
    std::uint64_t memory_mib_per_dpod = 8192;   // 0 removes the cap
    std::optional<std::filesystem::path> data_dir;
    std::vector<std::string> roles{std::string(DPOD_ROLE)};
    std::vector<std::string> accept_owners;
    std::optional<std::filesystem::path> token_file;
    std::optional<std::string> docker_host;
    std::uint64_t interval_secs = 15;           // clamped to 5..=300 on load
    std::uint64_t backup_interval_mins = 360;   // 0: no backups; else clamped to 15..=10080
    std::optional<std::filesystem::path> restic_path;
    BuilderConfig builder;
    bool auto_update = true;

    bool operator==(const HostConfig&) const = default;

    // Whether `load` logs the keys that name no setting and the role names that are not
    // roles. Log lines share standard output with what a command prints, so a command
    // whose output is a document (`config show`) loads quietly.
    enum class UnknownKeys { warn, quiet };
    // Whether `load` refuses an `api_base` that check_api_base refuses. `config set` loads
    // unchecked, so that it can mend one; saving checks it again.
    enum class ApiBase { checked, unchecked };
    // Reads the file (UTF-8) and parses it, and logs a warning naming each key that names
    // no setting (keys are still ignored). Failure: missing_config_error's when there is no
    // file, else "read host config {path}"; parse's, a decoding failure with the context
    // "parse host config {path}"; check_api_base's.
    static Result<HostConfig> load(const std::filesystem::path& path, UnknownKeys unknown_keys = UnknownKeys::warn,
                                   ApiBase api_base = ApiBase::checked);
    // Decodes the TOML text (missing keys take the defaults) and normalises it: name
    // trimmed and lower-cased (blank: default_host_name), intervals and cargo slots
    // clamped, cpus_per_dpod and the builder ports checked. Paths stay as written.
    // Failure: "parse host config" around the reader's text (without its final line
    // break), or a check's message.
    static Result<HostConfig> parse(std::string_view text);
    // The file form, ending with a line break. Failure: "encode host config".
    Result<std::string> to_toml() const;
    // The JSON form of `config show --json` (pretty, no trailing line break).
    Result<std::string> to_json_pretty() const;

    // `roles` holds "dpod" exactly.
    bool runs_dpods() const;
    AcceptPolicy accept_policy() const { return accept_owners; }
    // roles, plus "builder" when the builder is allowed; sorted, each once.
    std::vector<std::string> effective_roles() const;
    // restic_path (home-expanded) when set and non-empty, else a regular file "restic"
    // beside the running executable, else none.
    std::optional<std::filesystem::path> restic_program() const;
    // data_dir when set and non-empty, else host directory + "data". A relative one is
    // read against the directory of the configuration file it came from (`config_path`,
    // as named: a link's own directory) and made absolute; a "~" one is home-expanded.
    // Backups, restores, the containers' mounts and the status all take this one path.
    // Failure: "no home directory", "make data_dir absolute".
    Result<std::filesystem::path> data_directory(const std::filesystem::path& config_path) const;
    // builder.work_dir when set and non-empty, else host directory + "builder", read as
    // data_directory reads data_dir. Failure: "no home directory", "make builder.work_dir
    // absolute".
    Result<std::filesystem::path> builder_work_dir(const std::filesystem::path& config_path) const;
    // The per-d-pod caps and the data directory the planner works with; fails only as data_directory does.
    Result<plan::HostLimits> limits(const std::filesystem::path& config_path) const;
    // MORVANE_API_KEY when set and not blank, else the trimmed token file (token_file as
    // written, or host directory + "token"). The key is never logged or stored.
    Result<std::string> api_key() const;
};

constexpr auto json_shape(json_record::Of<BuilderConfig>) {
    using R = BuilderConfig;
    using json_record::field;
    return json_record::record<R>("BuilderConfig",
        field("allowed", &R::allowed),
        field("repo_url", &R::repo_url),
        field("work_dir", &R::work_dir),
        field("cargo_slots", &R::cargo_slots),
        field("port", &R::port),
        field("auth_port", &R::auth_port),
        field("jobs", &R::jobs),
        field("active_idle_secs", &R::active_idle_secs),
        field("active_cargo_slots", &R::active_cargo_slots),
        field("active_jobs", &R::active_jobs),
        field("disk_min_free_gib", &R::disk_min_free_gib),
        field("disk_critical_free_gib", &R::disk_critical_free_gib));
}

constexpr auto json_shape(json_record::Of<HostConfig>) {
    using R = HostConfig;
    using json_record::field;
    return json_record::record<R>("HostConfig",
        field("api_base", &R::api_base),
        field("name", &R::name),
        field("enabled", &R::enabled),
        field("max_dpods", &R::max_dpods),
        field("cpus_per_dpod", &R::cpus_per_dpod),
        field("memory_mib_per_dpod", &R::memory_mib_per_dpod),
        field("data_dir", &R::data_dir),
        field("roles", &R::roles),
        field("accept_owners", &R::accept_owners),
        field("token_file", &R::token_file),
        field("docker_host", &R::docker_host),
        field("interval_secs", &R::interval_secs),
        field("backup_interval_mins", &R::backup_interval_mins),
        field("restic_path", &R::restic_path),
        field("builder", &R::builder),
        field("auto_update", &R::auto_update));
}

// Decodes the TOML text into a record without normalising it. The failure text is the
// reader's: "TOML parse error at line {}, column {}", the quoted line with a marker
// under the offending part, and the message. On success the keys that name no setting,
// in document order (a nested one as "builder.{key}"), are added to `unknown_keys`.
Result<HostConfig> decode_toml(std::string_view text, std::vector<std::string>* unknown_keys = nullptr);

// ---- paths ------------------------------------------------------------------------

// The home directory as named: HOME when set and non-empty, else the user database's entry
// for this user (`from_variable` false).
struct HomeDir {
    std::filesystem::path path;
    bool from_variable = true;
};
std::optional<HomeDir> home_dir_named();
// Its path alone, unchecked: for naming it, never for reading from it.
std::optional<std::filesystem::path> home_dir();

// The home directory the daemon reads from and hands its children (home.cpp): named as
// `home_dir_named` has it (a HOME that is refused is never replaced by the user database's
// entry), reached the way the configuration is (files/walk_path.hpp: no directory on the
// way another user owns or may rename entries in, a sticky one such as /tmp excepted, no
// link of theirs) and itself root's or this user's, writable by neither group nor others,
// sticky or not. One that is not there yet passes. Failure: "no home directory", or "HOME
// {path} is refused: {what is wrong}; the daemon and the programs it starts ... read
// settings there, so it must be root's and closed to writes of group and others: {fix}".
Result<std::filesystem::path> checked_home();
// `home`/`entry` (".gitconfig", ".cargo", ".docker/config.json") held to the same rule when
// something is there: reached as above (a link at its name root's or this user's, and
// followed) and itself root's or this user's, writable by neither group nor others. Fails
// as `checked_home` does, naming the entry and its mend ("check what it holds, then run
// `chmod go-w {path}`", "... `chown root {path}`, or remove it").
Status check_home_entry(const std::filesystem::path& home, const std::filesystem::path& entry);
// The same for `dir`/`entry` (`dir` itself when `entry` is empty), a directory the
// environment variable `variable` names ("CARGO_HOME"): "{variable} {dir} is refused: ...".
Status check_settings_entry(std::string_view variable, const std::filesystem::path& dir,
                            const std::filesystem::path& entry);

// ~/.morvane/host of `checked_home`. Failure: as `checked_home`.
Result<std::filesystem::path> host_dir();
Result<std::filesystem::path> default_config_path();

// When nothing is at `config_path` (not even a link): how a command that needs the file
// fails, "read host config {path} ({system text}); write one with `morvane-hostd config
// init`" (with "--config {path}" when it is not the default path). Else none.
std::optional<ErrorInfo> missing_config_error(const std::filesystem::path& config_path);

// Siblings of the configuration file: its last component replaced by a fixed name.
std::filesystem::path status_path_for(const std::filesystem::path& config_path);
std::filesystem::path backup_state_path_for(const std::filesystem::path& config_path);
std::filesystem::path restic_bin_dir_for(const std::filesystem::path& config_path);
std::filesystem::path restic_cache_dir_for(const std::filesystem::path& config_path);

// The directory of the configuration file: a relative data_dir or builder.work_dir in
// the file is read against it, and its state files sit in it.
std::filesystem::path config_dir_for(const std::filesystem::path& config_path);

// A relative directory setting (one not starting with a "~" component) joined to `base`
// (empty: the current directory) with every link and ".." in `base` resolved, or, when
// `base` cannot be resolved, made absolute against the current directory as it stands;
// other values unchanged. `key` names the setting in the failure: "make {key} absolute".
Result<std::filesystem::path> anchor_dir(const std::filesystem::path& dir, const std::filesystem::path& base,
                                         std::string_view key);

// "~" or "~/rest" in the first component becomes `checked_home` (unchanged when it fails);
// all else unchanged.
std::filesystem::path expand_home(const std::filesystem::path& path);

// ---- names --------------------------------------------------------------------------

// HOSTNAME, else COMPUTERNAME, else /etc/hostname, passed through sanitize_name.
std::string default_host_name();
// A lower-case DNS label: text before the first ".", [a-z0-9] kept, all else "-", at
// most 63 characters, hyphens trimmed at both ends, "home-host" when nothing is left.
std::string sanitize_name(std::string_view text);

// ---- overrides and saving -------------------------------------------------------------

// Applies the `config init`/`config set` overrides in place, in declaration order. A
// relative data or builder work directory typed on the command line is made absolute
// against the current directory, where it was typed. Validates nothing: saving does.
void apply(const cli::ConfigValues& values, HostConfig& config);

// One line per value given on the command line that saving changed to fit its range,
// e.g. "backup_interval_mins 1 was raised to 15, the least allowed (15 to 10080 minutes;
// 0 turns backups off)"; `saved` is what `write_config` returned.
std::vector<std::string> clamp_notes(const cli::ConfigValues& given, const HostConfig& saved);

// One line per setting that `config init --force` put back to its default where the file
// it replaced held another value: `kept` is what `config set` of the same values would
// have saved, `saved` what `write_config` returned. E.g. "builder.allowed is back to its
// default: true (was false)"; a user name or password in a URL is not shown.
std::vector<std::string> reset_notes(const HostConfig& kept, const HostConfig& saved);

// The URL with a user name or password in it replaced by "…", to be shown.
std::string without_user_information(std::string_view url);

// Success when `api_base` is an http or https URL naming a host, with a port from 1 to
// 65535 if any, no query or fragment, and no user name or password; else the error
// "{file}: api_base must be an http or https URL, not {quoted value}", followed by "
// ({why})" when the value is one but unusable, or for a user name or password (which
// would be kept in a file others may read) the refusal naming the token file as their
// place. No refusal quotes a user name or password. Loading and saving a file check it;
// parsing a text alone does not.
Status check_api_base(const HostConfig& config, const std::filesystem::path& file);

// Normalises and validates the record exactly as loading would, then replaces the file
// through a fresh, synced "toml.tmp" sibling (files/replace_file.hpp). Paths are saved as
// the record holds them. A file that was there keeps its mode, owner and group (a new one
// is 0644). Returns the record as saved.
Result<HostConfig> write_config(const std::filesystem::path& path, const HostConfig& config);

}  // namespace morvane::host_core::config
