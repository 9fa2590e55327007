#pragma once
// Preparation: brings the builder's checkout to the tip of the repository's "dev"
// branch, builds the builder-loop and installs it with its revision, builds and stages a
// new daemon executable for self-update, and builds the managed command-line tools.
// Every git and cargo run appends its output to the "prepare" log and runs under a time
// limit; its child is killed when the run is abandoned.
//
// The repository token reaches git only through the builder's own git configuration
// file (GIT_CONFIG_GLOBAL of every builder child), as a request header, never through a
// URL, a command line or a log. Only repositories reached over an authenticating
// transport are built from; the builder's git follows no redirect and runs no hook. The
// checkouts and cargo target directories are walked before each preparation, and
// nothing in them may be another user's (build_trees.hpp). Each checkout's own git
// configuration is written by the preparation, never taken as found, and so are the object
// stores it borrows from, right before each git that runs in it (borrowed_objects.hpp); the
// executables it installs are recorded outside the tree (build_record.hpp).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/builder/neighbours.hpp"
#include "host_core/builder/tree/build_space.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "host_core/builder/tree/tree_watch.hpp"
#include "host_core/builder/tree/user_git_config.hpp"
#include "host_core/launch/launch.hpp"
#include "runtime/child.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

using runtime::Task;

class CheckoutNote;
class GateWatch;

// How long one git or cargo run may take before it is killed.
struct PrepareLimits {
    std::chrono::seconds git{1800};
    std::chrono::seconds cargo{10800};
};

// The git configuration text: with a token and an https repository URL, an extra
// "Authorization: Basic" header with the user "token" and the token as password for
// every request to "https://{host}/", so that no URL git hands on carries the token;
// otherwise `user_settings`, the user's own (user_git_config.hpp). Either way followed by
// GIT_SETTINGS (paths.hpp), one section each.
std::string git_config_text(std::string_view repo_url, std::optional<std::string_view> token,
                            std::string_view user_settings = {});

// Success when git reaches `repo_url` over a transport that authenticates the repository:
// an https:// or ssh:// URL, an scp-like ssh address ("[user@]host:path"), a file:// URL
// or a local path. Anything else (http://, git://, a "helper::address") fails with
// "refusing to build from {url}: ..." (user information left out).
Status check_repo_url(std::string_view repo_url);

// Writes git_config_text to `path` (mode 0600) as a new file every time, with the
// settings of the system file `system_file` and then those of ~/.gitconfig as they are now
// (read_system_git_settings, read_user_git_settings): the builder's git reads them there
// alone, and nothing either file includes. When the file changes, includes left out are
// logged ("the builder's git does not read the files ~/.gitconfig includes", "... the
// system's git settings include", with their paths). Fails when either file cannot be
// read or parsed, or the system file or a setting of it is refused.
Status write_git_config(const std::filesystem::path& path, std::string_view repo_url,
                        const std::optional<std::string>& token,
                        const std::filesystem::path& system_file = std::filesystem::path(SYSTEM_GIT_CONFIG));

// The URL with its user information (anything before "@" in the authority) replaced by
// "<redacted>"; other text unchanged.
std::string redact_userinfo(std::string_view url);

// Runs a prepared command (program, arguments and environment set) in `cwd` with its
// errors appended to `log`, and its output too unless the command names a file of its own
// for it (Stdio::File); fails with "{label} exceeded {}s", "{label} failed ({status});
// see {log}", the context "start {label}" or "{label}: {error}". The command leads a
// process group of its own, killed whole when the run ends early. With `gates`, the gates
// are looked at before it starts, and a change of theirs while it runs kills it at once;
// either fails as `GateWatch::check` does. The command sees each of `covered` covered by
// a file system of its own (launch::Launch::covered). With `entered`, it runs in that held
// namespace instead, working where it names (launch::Launch::entered).
Task<Status> run_command_logged(runtime::Command command, const std::filesystem::path& cwd,
                                const std::filesystem::path& log, std::chrono::seconds limit, std::string label,
                                GateWatch* gates = nullptr, std::vector<launch::WorkDir> covered = {},
                                std::optional<runtime::EnteredSpace> entered = std::nullopt);

// `program` (found on the tool search path) with `args` in the builder environment
// (`base_env`); labelled with the program and its arguments.
Task<Status> run_logged(std::string program, std::vector<std::string> args, const std::filesystem::path& cwd,
                        const std::filesystem::path& log, const ChildEnv& env, std::chrono::seconds limit,
                        GateWatch* gates = nullptr);

// The trimmed standard output of `program` with `args` in the builder environment; with
// `gates`, looked at first as `run_command_logged` does.
Task<Result<std::string>> capture(std::string program, std::vector<std::string> args, const ChildEnv& env,
                                  std::chrono::seconds limit, GateWatch* gates = nullptr);

// One cargo release build of a package's binary into the preparation target directory.
struct ReleaseBuild {
    const BuilderConfig& config;
    const BuilderPaths& paths;
    const ChildEnv& env;
    std::string manifest;    // {repo}/Cargo.toml
    std::string target_dir;  // hostd/bin-build
    std::filesystem::path log;
    std::chrono::seconds limit;
    GateWatch* gates = nullptr;  // looked at as `run_command_logged` does
    // Where cargo builds when the daemon has one (build_space.hpp); none: the trees on disk.
    const BuildSpace* space = nullptr;

    // The cargo command for a package's binary, with its environment.
    runtime::Command command(std::string_view package, std::string_view bin) const;
    // The built executable, {target_dir}/release/{bin}, open as `open_product` checked it.
    // The target is first held to the note of the daemon's last build there, or emptied
    // when there is none, and what an earlier build left of the product is removed
    // (`clear_product`); once cargo has ended, what the build found there is held to what
    // cargo does and the target noted again (target_note.hpp). When cargo ended with a
    // file it found there rewritten in place, the build is made again in the target emptied
    // first, and only that product is taken. A refusal of the target is kept as a finding
    // of `gates`. `label` names the run in the log and in failures ("cargo build {bin}"
    // when empty). With a `space`, cargo builds there instead, once, and the product is
    // taken from its target as `open_product` checks it; the target on disk is not used.
    Task<Result<UniqueFd>> build(std::string_view package, std::string_view bin, std::string label = {}) const;
};

// The checkout `note` was taken of holds what `commit` names and nothing beside it
// (commit_files.hpp): the commit and its trees are read by `git cat-file --batch` in the
// checkout, a run per level of trees, each object hashed by the daemon; then each file
// the note saw is hashed and compared. A finding is kept as one of `gates` and fails with
// its text (`CommitRead::take`, `check_commit_files`); a git run fails as
// `run_command_logged` does. Given a directory (`copy_into`), the checkout is copied there
// as it is checked (check_commit_files).
Task<Status> check_commit_checkout(const BuilderPaths& paths, const CheckoutNote& note, std::string commit,
                                   const std::filesystem::path& log, const ChildEnv& env, std::chrono::seconds limit,
                                   GateWatch* gates = nullptr, int copy_into = -1);

// The whole preparation; success once the builder-loop is installed and its revision
// recorded (the daemon and the managed tools are best effort and only logged). With
// `tree`, the gates are watched for the whole preparation (gate_watch.hpp): looked at
// before each git and cargo step, and a change while one runs kills it at once and ends
// the preparation. What is checked out is the commit the repository names for "dev" right
// before the fetch, by its id, as git's answer to the daemon alone gives it: the fetched
// ref must name it (else the preparation fails naming both ids, nothing checked out), HEAD
// must still name it before each build and before each build is copied out, and the
// revision recorded is that id. What git checked out is noted at once (checkout_note.hpp)
// and held to git's own status of it. Before each build, and right before each build is
// copied out of the tree, the checkout is compared with that note; after each build the
// gates are looked at and the trees walked again (GateWatch::check_trees). A tree found
// wanting, a HEAD naming another commit, or a refusal of the cargo target, ends the
// preparation, kept as a finding of the gates, and even the daemon's build is then not
// staged.
Task<Status> prepare(BuilderConfig config, BuilderPaths paths, ChildEnv env, PrepareLimits limits = {},
                     std::optional<TreeWatch> tree = std::nullopt);

}  // namespace morvane::host_core::builder
