#pragma once
// The trees the builder builds from and into: the checkout of each cargo slot and the two
// cargo target directories. git and cargo fill them, and the daemon may run as root: a
// file another user owns or may write there would be built, or run as a build script, or
// installed as the next builder-loop, in root's name. The directories above them are
// checked by `open_private_dir`; these trees are walked entry by entry before each use.

#include <cstdint>
#include <filesystem>

#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// Whether a file of a tree may have more than one name. A second name of a checkout's
// file, outside the tree (a hard link an operator's `cp -al` made), changes it where the
// gates (tree_watch.hpp) never see; cargo's target directories give their build products
// a second name of their own.
enum class Names { one, any };

// Walks everything below `below` inside the work directory (the directory itself is
// opened as `open_private_dir` does), without following a link and without recursion,
// one directory at a time from descriptors, however deep the tree and however long its
// paths.
// Every entry must be owned by root or this process's user, and, unless it is a link,
// not writable by group or others; with `Names::one`, every entry but a directory must
// have one name. Fails with "unsafe builder file {path}" or "unsafe builder directory
// {path}" and what is wrong ("owned by uid U", "writable by group or others (mode M)",
// "has N names"), or "open builder directory {path}". A tree that is not there yet
// passes.
Status check_tree(const std::filesystem::path& work_dir, const std::filesystem::path& below, Names names);

// First that nothing is mounted below the work directory and no part of it is mounted
// elsewhere (mounts.hpp: the finding is the failure), then `check_tree` for the checkout
// of each of the `cargo_slots` slots (one name each), the builder-loop's cargo target and
// the preparation's.
Status check_build_trees(const BuilderPaths& paths, std::uint32_t cargo_slots);

}  // namespace morvane::host_core::builder
