#pragma once
// The trees the builder builds from and into: the checkout of each cargo slot and the two
// cargo target directories. git and cargo fill them, and the daemon may run as root: a
// file another user owns or may write there would be built, or run as a build script, or
// installed as the next builder-loop, in root's name. The directories above them are
// checked by `open_private_dir`; these trees are walked entry by entry before each use.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// Whether a file of a tree may have more than one name. A second name of a file outside
// the tree (a hard link an operator's `cp -al` made) changes it where the gates
// (tree_watch.hpp) never see. A checkout's files have one name each; cargo gives what it
// builds a second name of its own inside its target directory (a product and its copy in
// "deps", a build script and its twin), and no name outside it.
enum class Names { one, within };

// One entry of a tree as a walk saw it: its path below the tree ("." for the tree itself)
// and what its status says: type and permission bits, owner and group, number of names,
// inode, size, and the times of its last write and of its last change of any kind. The
// kernel sets the change time on every change of the file, made through whichever name
// (a write, a name added or removed, a mode), and nobody can set it back: two sights of
// an entry that are equal saw the same file unchanged.
struct SeenEntry {
    std::string path;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint64_t links = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::int64_t ctime_sec = 0;
    std::int64_t ctime_nsec = 0;
    bool operator==(const SeenEntry&) const = default;
};

// Receives each entry a walk sees, in an order that depends on the tree alone: a
// directory's entries in the order of their names, each subdirectory walked after them.
using SeenSink = std::function<void(const SeenEntry&)>;

// An entry as one line of text, for a digest of a whole walk.
std::string seen_text(const SeenEntry& entry);

// Walks everything below `below` inside the work directory (the directory itself is
// opened as `open_private_dir` does), without following a link and without recursion,
// one directory at a time from descriptors, however deep the tree and however long its
// paths.
// Every entry must be owned by root or this process's user, and, unless it is a link,
// not writable by group or others; with `Names::one`, every entry but a directory must
// have one name, and with `Names::within`, every name of it must lie in the tree. Fails
// with "unsafe builder file {path}" or "unsafe builder directory {path}" and what is
// wrong ("owned by uid U", "writable by group or others (mode M)", "has N names", "has N
// names, M of them outside {tree}"), or "open builder directory {path}". A tree that is
// not there yet passes. Each entry seen goes to `seen` when given.
Status check_tree(const std::filesystem::path& work_dir, const std::filesystem::path& below, Names names,
                  const SeenSink& seen = {});

// First that nothing is mounted below the work directory and no part of it is mounted
// elsewhere (mounts.hpp: the finding is the failure), then `check_tree` for the checkout
// of each of the `cargo_slots` slots (one name each), the builder-loop's cargo target and
// the preparation's (names within each), and the preparation's target against the note
// of the daemon's last build there (target_note.hpp).
Status check_build_trees(const BuilderPaths& paths, std::uint32_t cargo_slots);

}  // namespace morvane::host_core::builder
