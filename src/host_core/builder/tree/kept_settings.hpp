#pragma once
// What the settings the builder's children are given may name. git and cargo run a
// program a setting names by its absolute path, and read a file or build from a directory
// named there, wherever it lies: the credential helper `gh auth setup-git` writes naming a
// Homebrew of another user's, a linker or rustc of theirs, a vendored source of theirs. So
// every absolute path a kept setting names, whatever its key, is held to the rule a
// directory of the tool search path is (launch::untrusted_place): the file or directory,
// and every directory above its real path, root's or the daemon's user's and closed to
// others' writes. A setting names every absolute path its value holds, read as a command
// line and at any depth of nesting: a path begins at the start of a word, after "=", ","
// or ":", after a shell's operator or quote, after a blank of a quoted command line, or
// right after a flag glued to it ("link-arg=-fuse-ld=/…", "-Wl,-rpath,/…", "-B/…",
// "CFLAGS=-O2 -I/…"), and it ends at the end of its word or at any of those (each reading
// is checked). A file:// URL names its path, "~user/…" that user's home. For git's
// settings a subsection's name is read as a value ("url.file:///….insteadOf"); for
// cargo's, each string of the file is a value, in an array or not, at any key. A bare
// program name is looked up on the checked tool path; a "~/" path (git) or a relative one
// (cargo) names a place in the daemon's own homes (child_homes.hpp). Only keys whose
// value is known to be no path are passed over: a header git sends (http.extraHeader),
// cargo's tokens and secret keys. A character device of root's ("< /dev/tty") runs
// nothing and passes.
//
// git runs many of its values through a shell; what a shell runs cannot be read off a
// value holding "$(", "`", "${", "eval", or a quoted ";", "|", "&" or line break (a nested
// shell's command line), so such a git value is refused, and so is a path in it holding a
// pattern ("*", "?", "[", "{"), which a shell expands into names no check saw. An alias
// (alias.*) is run by no git of the builder's, and a subsection's name by no shell: both
// are held only to what they name. cargo runs no value through a shell.
//
//   if (auto kept = check_cargo_settings(text, "/root/.cargo/config.toml"); !kept) ...

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// "~user/rest" with that user's home in place of "~user"; absent for no such user.
std::optional<std::string> tilde_user_path(std::string_view piece);

// The absolute paths `value` names, as above, in order and each once.
std::vector<std::string> named_paths(std::string_view value);

// Whether a shell may run the values (git's) or never does (cargo's).
enum class Shell { may_run, never };

// Fails for the first of `values` (setting name and value) that names a path
// launch::untrusted_place refuses: "the setting {name} of {file} names {path}: {why};
// or remove the setting"; or, where a shell may run them, that holds what makes what
// runs unreadable: "the setting {name} of {file} holds {what}, and a shell may run it:
// cannot tell what it runs; write out what it stands for, or remove the setting", or
// names a path holding a pattern: "the setting {name} of {file} names {path}, whose "{c}"
// a shell may expand into other names: cannot tell what it runs; write out the path, or
// remove the setting".
Status check_settings(const std::vector<std::pair<std::string, std::string>>& values, std::string_view file,
                      Shell shell);

// Each setting of a git configuration file (`text`, without what it includes), and each
// subsection's name, held to check_settings where a shell may run them; fails as it does,
// or naming `file` when git would not read the text.
Status check_git_settings(std::string_view text, std::string_view file);

// Each string of a cargo settings file (TOML), named by its keys ("target.x86_64-unknown-
// linux-gnu.linker", "build.rustflags[1]"), held to check_settings; fails as it does, or
// naming `file` when it is no TOML or holds an `include` (cargo would read the files it
// names as settings of its own, which no check reaches).
Status check_cargo_settings(std::string_view text, std::string_view file);

}  // namespace morvane::host_core::builder
