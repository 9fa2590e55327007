#pragma once
// An edit of what the builder-loop's children read of the user's settings, noticed while it
// runs, not only at the next turn. cargo reads the settings above the tree it builds in
// (root's ~/.cargo/config.toml in the default layout) at each build, rustup its settings and
// toolchains, cargo's libgit2 /etc/gitconfig, git's ssh the ssh settings: an edit naming
// another user's linker between two turns would reach every build begun before the next.
// The kernel tells at once of each file saved, made, removed, renamed or given another
// owner or mode in the directories they read it from (inotify); each tells that what they
// read is checked again as a start checks it (check_child_settings), and one refused stops
// the builder-loop with its builds. An edit within the rule changes nothing. The turns
// check it all the same, whatever a watch saw: the watch sees a file once it is closed, and
// the directories a setting names only as they stood when it last looked.

#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// Starts the task that stops `builder` (SIGKILL to it and its process group) as soon as
// what its children read of the user's settings is refused after a change of it: in each
// directory above the work directory (as written and where it really lies) and its .cargo,
// the tool homes (tool_homes) and rustup's toolchains, the directory of the system's git
// settings, and /etc/ssh, /etc/ssh/ssh_config.d and the .ssh of the home ssh reads
// (ssh_settings.hpp). The task ends with the builder-loop. Without the daemon's runtime (turns
// driven one by one in a test) nothing is started. Fails with "watch the builder's settings".
Status stop_with_settings(const Child& builder, const BuilderPaths& paths);

}  // namespace morvane::host_core::builder
