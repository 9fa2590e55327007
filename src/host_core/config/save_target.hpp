#pragma once
// Where saving the configuration writes. A person may keep the file elsewhere (with their
// other settings, under version control) and link it in as config.toml; a save then
// changes the file they keep rather than putting a new file in the link's place.
//
// The daemon may run as root, and a save replaces whatever file the link names in that
// file's own directory, so the way there must be out of other users' reach: whoever could
// swap a link on it could have root replace any file of their choosing. The link is
// followed the way the kernel resolves it, one name at a time from "/", and refused when
// a directory on the way belongs to another user or may be written by group or others
// (a sticky one, as /tmp is, passes: others may add names there but neither rename nor
// remove ours), when a link on the way belongs to another user, and when the file's own
// directory may be written by anyone else at all, sticky or not.

#include "schema_error/error_info.hpp"

#include <filesystem>

namespace morvane::host_core::config {

// `config_path` itself when it is not a symbolic link (or cannot be looked at: the save
// reports that); otherwise the regular file its links lead to, as a path without links.
// Failure: "write through the link {config_path}" around what is wrong: "{path} does not
// exist", "{path} is not a regular file", "{path} is not a directory", "{path} is owned
// by uid N", "{path} can be written by group or others (mode M)", "{path} is a symbolic
// link owned by uid N", "{path}: too many levels of symbolic links", or "{path}: " and
// the system's text.
Result<std::filesystem::path> save_target(const std::filesystem::path& config_path);

}  // namespace morvane::host_core::config
