#pragma once
// Removing a directory tree that other users could once reach, as root: no link is
// followed and nothing outside the tree is touched; a directory that another user owns or
// may write is left where it is with what it holds, since whoever may change it could
// refill it without end; a directory where something is mounted is left too, since what
// the mount brings in lives outside the tree; and only a few descriptors are open at a
// time, however deep the tree goes.

#include <filesystem>
#include <string>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// Removes the directory `name` in the open directory `parent` and everything in it that
// can be removed. A missing one is no error. Fails with "remove {path}" and the first
// entry that stayed (`shown` is the tree's path, for messages); everything else is gone.
Status remove_tree(int parent, const std::string& name, const std::filesystem::path& shown);

}  // namespace morvane::host_core::builder
