#pragma once
// What the settings the builder's children are given may name. git and cargo run a
// program a setting names by its absolute path, and read a file or build from a directory
// named there, wherever it lies: the credential helper `gh auth setup-git` writes naming a
// Homebrew of another user's, a linker or rustc of theirs, a vendored source of theirs. So
// every absolute path a kept setting names, whatever its key, is held to the rule a
// directory of the tool search path is (launch::untrusted_place): the file or directory,
// and every directory above its real path, root's or the daemon's user's and closed to
// others' writes. A setting names
//   - its value, when that is an absolute path;
//   - each word of its value read as a command line (a `!` command of git's included),
//     and the path a flag gives after its "=" ("link-arg=/…", "--file=/…");
//   - each absolute entry of a ':'-separated list, and the path of a file:// URL;
//   - "~user/…": that user's home.
// For cargo's settings, each string of the file is a value, in an array or not, at any
// key. A bare program name is looked up on the checked tool path; a "~/" path (git) or a
// relative one (cargo) names a place in the daemon's own homes (child_homes.hpp). Only
// keys whose value is known to be no path are passed over: a header git sends
// (http.extraHeader), cargo's tokens and secret keys.
//
//   if (auto kept = check_cargo_settings(text, "/root/.cargo/config.toml"); !kept) ...

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// The absolute paths `value` names, as above, in order and each once.
std::vector<std::string> named_paths(std::string_view value);

// Fails for the first of `values` (setting name and value) that names a path
// launch::untrusted_place refuses: "the setting {name} of {file} names {path}: {why};
// or remove the setting".
Status check_settings(const std::vector<std::pair<std::string, std::string>>& values, std::string_view file);

// Each setting of a git configuration file (`text`, without what it includes) held to
// check_settings; fails as it does, or naming `file` when git would not read the text.
Status check_git_settings(std::string_view text, std::string_view file);

// Each string of a cargo settings file (TOML), named by its keys ("target.x86_64-unknown-
// linux-gnu.linker", "build.rustflags[1]"), held to check_settings; fails as it does, or
// naming `file` when it is no TOML.
Status check_cargo_settings(std::string_view text, std::string_view file);

}  // namespace morvane::host_core::builder
