#pragma once
// The homes the builder's children are given: directories of the daemon's own below the
// work directory, never the user's. git, cargo (and the libgit2 inside it), rustc and the
// builder-loop look things up in HOME and XDG_CONFIG_HOME by themselves; git's clone
// copies a template directory into every new .git; cargo builds from the sources it keeps
// in its home and holds locks on files there. Whatever they read of the user's home past
// the entries checked there (tool_homes) could be another user's: a template named in
// ~/.gitconfig, a ~/.config moved in, a cache copied in, a lock file anyone may open.
//
// So every child of the builder starts with HOME = hostd/home, which holds only a copy of
// the builder's git configuration as .gitconfig (cargo's libgit2 does not read
// GIT_CONFIG_GLOBAL) and an empty .config as XDG_CONFIG_HOME; GIT_TEMPLATE_DIR = the empty
// hostd/git-template; CARGO_HOME = hostd/cargo, which holds copies of the user's checked
// cargo settings and credentials and cargo's own caches and locks. RUSTUP_HOME stays the
// user's, checked with its toolchains where they really lie.

#include <filesystem>
#include <optional>
#include <string>

#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

class TreeWatch;

// Writes what the homes of the builder's children hold, afresh before each preparation and
// builder-loop start, each a new file every time: hostd/home/.gitconfig as a copy of `git_config` (empty when there is
// none yet), and in hostd/cargo a copy of each of the user's cargo config.toml, config,
// credentials.toml and credentials that is there, read where it really lies once
// `tool_homes` has checked it; a copy whose original is gone is removed. Before anything
// is written, every setting of `git_config` and of each cargo file is held to what a kept
// setting may name (kept_settings.hpp), and so are the system's git settings file and the
// files it includes, which cargo's libgit2 reads itself (read_system_git_settings), and so
// are the ssh settings files git's ssh reads itself (check_ssh_settings): one that fails
// writes nothing,
// so that no child starts with it. The directories themselves are made with the work directory's
// (ensure_work_dirs), not here. Fails as `tool_homes` does, as `open_private_dir` does, as
// check_git_settings and check_cargo_settings do (the git settings named as ~/.gitconfig's
// when `git_config` is the builder's own file, which takes them from there), or naming the
// file not read or written. With `tree`, each file is written (or removed) as one of the
// daemon's own files (TreeWatch::own_file), and a change of the tree found meanwhile fails
// with "{why}; the work directory is made afresh".
Status write_child_homes(const BuilderPaths& paths, const std::filesystem::path& git_config,
                         TreeWatch* tree = nullptr);

// What the builder's children read of settings the daemon does not keep, as a builder-loop's
// start checks it: the settings files above the work directory (check_settings_above), the
// tool homes (tool_homes) and what write_child_homes holds to the rule, without writing
// anything. The children read most of it live, whenever they run: cargo the settings above
// the tree it builds in (~/.cargo/config.toml among them when the work directory lies in the
// home), rustup its settings and toolchains, cargo's libgit2 the system's git settings and
// what they include, git the builder's git settings file, git's ssh the machine's and the
// user's ssh settings. So a builder-loop runs only while
// this passes, not only when it started. Fails as those do.
Status check_child_settings(const BuilderPaths& paths, const std::filesystem::path& git_config);

// The content of a file in a checked home, read where it really lies: every directory and
// link on the way root's or this user's (files::walk_path), the file itself a regular one
// of at most SMALL_FILE_BYTES. Absent when nothing is there; fails with "read {path}: ...".
Result<std::optional<std::string>> read_checked_file(const std::filesystem::path& path);

}  // namespace morvane::host_core::builder
