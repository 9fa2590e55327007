#pragma once
// The home builder's files under its work directory, the search path on which it finds
// its tools, and the environment every builder child starts from.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host_core/builder/process.hpp"
#include "host_core/path_text.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// What every git of the builder is held to, the builder-loop's and the tunnel's included:
// given to each child in its environment (`base_env`), where git ranks it above every
// configuration file, a checkout's own .git/config among them, and written into the
// builder's git configuration file too. No redirect is followed: git sends its extra
// headers (the repository token) with every request of a run, to whichever host a
// redirect names, and would build what that host sends. No hook runs and no fsmonitor:
// a checkout's hooks and its configuration are files in the tree, and the builder needs
// neither. No object is replaced: a replace ref in a checkout's refs or packed-refs would
// have git check out, index and call clean a tree other than the one its commit names. And
// git makes in a checkout's git directory only what the daemon holds it to (git_dir.hpp):
// no template's files, whatever the operator's git configuration names as its templates,
// no commit-graph, which git would read in place of the commits, and no split index. Its
// housekeeping after a fetch runs within that git run, not detached beside the daemon's
// next steps and checks.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 8> GIT_SETTINGS{{
    {"http.followRedirects", "false"},
    {"core.hooksPath", "/dev/null"},
    {"core.useReplaceRefs", "false"},
    {"core.fsmonitor", "false"},
    {"core.commitGraph", "false"},
    {"core.splitIndex", "false"},
    {"init.templateDir", ""},
    {"gc.autoDetach", "false"},
}};

// A log is emptied when a child is started while it is larger than this.
inline constexpr std::uintmax_t LOG_TRUNCATE_BYTES = 64ull * 1024 * 1024;

// The layout of the builder work directory. Pure path arithmetic: nothing is created.
struct BuilderPaths {
    std::filesystem::path work_dir;
    std::filesystem::path repo;    // work_dir/builder/repo: the checkout of cargo slot 0
    std::filesystem::path target;  // work_dir/builder/target: the builder-loop's cargo target
    std::filesystem::path hostd;   // work_dir/hostd: binaries, logs, throttle, git and tunnel files

    explicit BuilderPaths(std::filesystem::path work_dir);

    std::filesystem::path binary() const;         // hostd/bin/morvane-builder-loop
    std::filesystem::path staged_hostd() const;   // hostd/bin/morvane-hostd
    // "{work_dir}.record", beside the work directory and outside it: what the daemon
    // keeps about the tree (build_record.hpp)
    std::filesystem::path record_dir() const;
    // record_dir/morvane-hostd.sha256: the digest of the build that was staged
    std::filesystem::path staged_hostd_digest() const;
    std::filesystem::path revision_file() const;  // hostd/bin/revision
    std::filesystem::path build_target() const;   // hostd/bin-build
    std::filesystem::path git_config() const;     // hostd/gitconfig
    // The homes every builder child is given (child_homes.hpp): HOME, holding the empty
    // XDG_CONFIG_HOME ".config"; GIT_TEMPLATE_DIR, empty; CARGO_HOME.
    std::filesystem::path home() const;           // hostd/home
    std::filesystem::path git_template() const;   // hostd/git-template
    std::filesystem::path cargo_home() const;     // hostd/cargo
    std::filesystem::path throttle_file() const;  // hostd/throttle.json
    std::filesystem::path tunnel_dir() const;     // hostd/tunnel
    std::filesystem::path legacy_registry_config() const;  // hostd/registry/config.json
    std::filesystem::path log(std::string_view name) const;  // hostd/logs/{name}.log
    // Slot 0 is the repo itself; slot n is the sibling "{repo}-s{n}".
    std::filesystem::path slot_repo(std::uint32_t slot) const;
};

// What builder children need of the supervisor: their PATH, git's global config, and the
// work directory, above which git looks for no repository.
struct ChildEnv {
    std::string path;
    std::filesystem::path git_config;
    std::filesystem::path work_dir;
};

// Where the user keeps what git, cargo and rustup read: the home directory (~/.gitconfig),
// cargo's home (its config.toml and credentials, its bin directory) and rustup's (its
// settings.toml, its toolchains). Each is checked before a builder child starts (see
// `tool_homes`); of the first two a child gets only checked copies in homes of the
// daemon's own (child_homes.hpp) and cargo's bin directory on its search path, and rustup's
// is given as it is.
struct ToolHomes {
    std::filesystem::path home;
    std::filesystem::path cargo_home;   // the daemon's CARGO_HOME when set, else home/.cargo
    std::filesystem::path rustup_home;  // the daemon's RUSTUP_HOME when set, else home/.rustup
};

// The tool homes as the daemon's environment names them, each held to config::checked_home's
// rule now (as is each of ~/.gitconfig, cargo's config.toml, config, credentials.toml and
// bin, rustup's settings.toml and toolchains, and each toolchain where it really lies, a
// link to it followed): nothing another user wrote or could write is
// read there. Fails with the refusal naming what is wrong and its mend ("HOME {path} is
// refused: ...", "CARGO_HOME {path} is refused: ..."); the home of the user database is
// never taken in place of a refused HOME.
Result<ToolHomes> tool_homes();

// The tool search path built from the daemon's PATH and, when `tool_homes` passes, cargo's
// bin directory, less every directory that is missing or that another user could add a
// name to (launch::checked_path_value, which logs each one it leaves out).
std::string tool_path();
// The same from explicit inputs: the PATH value (absent when unset) and cargo's home
// directory (absent when unknown or refused).
std::string tool_path_from(std::optional<std::string_view> path_variable,
                           const std::optional<std::filesystem::path>& cargo_home);

// The first absolute entry of `search_path` in which `name` is a regular file (links
// followed; it need not be executable).
std::optional<std::filesystem::path> find_tool(std::string_view name, std::string_view search_path);

// PATH, GIT_CONFIG_GLOBAL, GIT_TERMINAL_PROMPT, GIT_SSH_COMMAND (ssh without connection
// sharing, which outranks any core.sshCommand), GIT_NO_REPLACE_OBJECTS=1,
// GIT_CONFIG_NOSYSTEM=1 (the system file's own settings are in the builder's checked copy,
// user_git_config.hpp; what it includes is read nowhere) and GIT_SETTINGS
// as GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n; the daemon's own homes of
// the work directory (child_homes.hpp) as HOME, XDG_CONFIG_HOME, GIT_TEMPLATE_DIR and
// CARGO_HOME, and RUSTUP_HOME of `tool_homes` when it passes (not when it fails: each
// child's start checks it first and is refused); then those of USER, LOGNAME, LANG, TMPDIR and SSH_AUTH_SOCK that
// the daemon has as valid UTF-8, TMPDIR and SSH_AUTH_SOCK only when what they name passes
// its rule (launch/variables.hpp: a temporary directory, an agent's socket; one left out
// is logged once). Nothing else of the daemon's environment. Last, what git and cargo
// would otherwise take from the directories
// above the work directory, where they look for settings: GIT_CEILING_DIRECTORIES names
// the directory holding the work directory, as written and where it really lies (git
// compares them with the real path it runs in), and RUSTC_WRAPPER and RUSTC_WORKSPACE_WRAPPER
// are empty, which outranks a wrapper any cargo configuration names. The work directory's
// way is refused while anyone else could add a name there (private_files.hpp); these only
// narrow what a tool would read if that ever failed.
EnvList base_env(const ChildEnv& env);

// Opens a builder log for a child's output: appended to, or emptied first when it has
// grown beyond LOG_TRUNCATE_BYTES; its directory is created when missing.
Result<UniqueFd> open_log(const std::filesystem::path& path);

// "home-{name}".
std::string builder_id(std::string_view name);

// The files the builder reads back whole (revision, keys, git configuration, throttle)
// are small; a larger one counts as unreadable.
inline constexpr std::size_t SMALL_FILE_BYTES = 1024 * 1024;

// The whole content of a regular file, not reached through a link at its name; absent
// when it cannot be read, is not a regular file or is larger than SMALL_FILE_BYTES.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

// The file's content with surrounding white space removed; absent when it cannot be
// read or is blank.
std::optional<std::string> read_trimmed(const std::filesystem::path& path);

using host_core::path_text;

}  // namespace morvane::host_core::builder
