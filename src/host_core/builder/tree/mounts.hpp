#pragma once
// Other names of the work tree. The gates (tree_watch.hpp) see every change made through
// the work directory, and the walk of the build trees (build_trees.hpp) sees who owns what
// it meets; neither sees a change made through another name of the same files. A mount
// gives the tree, or a part of it, such a name: a directory mounted below the work
// directory brings in files that change outside it, and a part of the tree mounted
// elsewhere (an operator's bind mount of "builder/repo") lets whoever may write there
// change the tree without touching a gate. Both are read from the kernel's table of this
// process's mounts.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// Why the tree at `work_dir` has another name, or absent: "{path} is a mount point" for a
// mount below the work directory, "{path} is mounted at {mount point}" for a part of the
// tree (the work directory included) mounted elsewhere as well. What a remake moved aside
// (tree_watch.hpp) is no part of the tree: nothing reads it, and a mount there only waits
// for the operator. `mountinfo` is the text of
// /proc/self/mountinfo; `work_dir` is taken as it is, without links.
std::optional<std::string> tree_mount_problem(const std::filesystem::path& work_dir, std::string_view mountinfo);

// The same for the mounts of this process now, for the work directory as it resolves now
// (nothing when it is not there). Fails with "read the mount table".
Result<std::optional<std::string>> tree_mounts(const std::filesystem::path& work_dir);

// Whether the open directory `dir` is where something is mounted, or lies on another
// device than the open directory `parent` it was reached from. Removing such a tree would
// remove what the mount brings in, which lives outside the work directory.
bool mounted_here(int dir, int parent);

}  // namespace morvane::host_core::builder
