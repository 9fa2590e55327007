#pragma once
// The user's own git settings as the builder's git gets them: the settings written in
// ~/.gitconfig itself, read as git reads the file and written out again, and nothing of
// the files it includes. git reads an included file ([include] path, [includeIf ...] path,
// at any depth) as global settings, the keys that run programs among them, wherever it
// lies: a dotfiles directory, a link to another user's file, a file moved in from their
// home. Left out, such a file cannot give root's git a hook, a monitor or a helper of
// theirs, however the file came there; what it would have set is not set.
//
//   auto own = read_user_git_settings();   // own->text: configuration text, own->left_out

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

struct UserGitSettings {
    // Configuration text holding every setting of the file in its order, each value
    // quoted; none of the includes.
    std::string text;
    // The path of each include left out, as written.
    std::vector<std::string> left_out;
    // Each setting of `text` that has a value: its name ("section[.subsection].key", the
    // section and key lower-cased) and its value.
    std::vector<std::pair<std::string, std::string>> values;
};

// `text` read as git reads a configuration file (its sections, quoting, escapes, comments
// and continued lines) and written again without the includes; a key outside any section,
// which git reads and never uses, is left out too. Fails with "line N: ..." where git
// would not read the file either, and for a NUL byte, at which git would cut a name or
// value short.
Result<UserGitSettings> settings_without_includes(std::string_view text);

// The settings of ~/.gitconfig of the home config::checked_home gives, the file held to
// config::check_home_entry's rule and read where it really lies. None when the home or the
// file is refused (what starts a builder child reports that refusal) or not there; fails
// when the file cannot be read or parsed, naming it.
Result<UserGitSettings> read_user_git_settings();

// The file git reads its system settings from, ahead of ~/.gitconfig.
inline constexpr std::string_view SYSTEM_GIT_CONFIG = "/etc/gitconfig";

// The settings of the system file `file`, as read_user_git_settings gives ~/.gitconfig's:
// every setting of the file itself, none of what it includes. The builder's git is told
// not to read the file itself (GIT_CONFIG_NOSYSTEM): these are what it gets of it, in its
// checked copy. The file and the way to it are root's or the daemon's user's and closed to
// others' writes (files::open_trusted_file), and each setting is held to
// check_git_settings, named as the file's. cargo's libgit2 reads the file itself, and every
// file it includes at any depth (an includeIf's whatever its condition): each is held to
// the same rule where it lies (launch::untrusted_place, a missing one too), its settings
// named "{included} (which {including} includes)"; one that fails is refused with "{file}
// includes {included}, which cargo's libgit2 reads as the system's git settings: {why}; or
// remove the include". None when it is not there; fails naming the file and why otherwise.
Result<UserGitSettings> read_system_git_settings(const std::filesystem::path& file);

// A value of a git configuration file, quoted so that nothing in it ends the value or
// starts a comment.
std::string git_config_value(std::string_view text);

}  // namespace morvane::host_core::builder
