#pragma once
// The trees the daemon's git, cargo and builder-loop work in from one use to the next: the
// checkouts (builder/repo and the slot checkouts beside it, each with its git directory,
// objects included; a slot borrows builder/repo's objects) and the
// builder-loop's cargo target (builder/target). git writes a file of a checkout from
// its object store, and cargo takes up a build script's `output` or a library it finds
// in its target, without asking who wrote them. Between two uses an operator's `cp -al`
// of a tree, opened to others for a while and closed or removed again, lets another user
// rewrite either, and what is left is root's, closed and of one name. So each tree is
// noted when the daemon's use of it ends (a SHA-256 over what a walk sees of every entry,
// each file's inode and change time among it, kept in the record beside the work
// directory), and before the next use it must still be as noted: every change of a file,
// through any of its names, moves its change time, which nobody can set back. Until the
// use ends there is no note, so a use that never ended (the daemon killed) leaves the tree
// unaccounted for. A tree found changed, or not empty with no note, is refused, and the
// work directory is made afresh. Within a use nothing is compared: what the use leaves is
// what is noted.
//
// The uses: a preparation uses the checkouts; the builder-loop, from its start to its end,
// uses them and its target. They never overlap: the builder-loop is stopped before a
// preparation starts.

#include <cstdint>
#include <string_view>

#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// The notes' names in the record: builder/repo's, the builder-loop target's, and
// `checkout_use_record` for the checkout of each cargo slot ("repo-sN-use" beyond the first).
inline constexpr std::string_view REPO_USE = "repo-use";
inline constexpr std::string_view LOOP_TARGET_USE = "target-use";
std::string checkout_use_record(std::uint32_t slot);

// Which trees a use takes.
enum class TreeUse { checkout, builder_loop };

// Right before a use with `cargo_slots` checkouts: each checkout's git directory must hold
// only what git makes there (git_dir.hpp), and each tree the use takes must be as noted
// when the daemon's last use of it ended, or, with no note, hold nothing (a tree just
// made); the notes are then removed. Fails as check_git_dirs does, with "{tree} changed
// since the daemon's last use of it ended" or "no record of how the daemon's last use of
// {tree} ended", or as check_tree does. The objects each checkout borrows are then made
// the daemon's (own_borrowed_objects), and what was found otherwise fails the use, named
// as there.
Status begin_use(const BuilderPaths& paths, TreeUse use, std::uint32_t cargo_slots);

// Right after a use ended, whichever way: makes the objects each checkout borrows the
// daemon's, as `begin_use` does, and notes each tree it took as it is now, once each
// checkout's git directory is found to hold only what git makes there. Fails naming
// borrowed objects that were not the daemon's, as check_git_dirs or as check_tree does
// (nothing is noted then, and the next use is refused).
Status end_use(const BuilderPaths& paths, TreeUse use, std::uint32_t cargo_slots);

}  // namespace morvane::host_core::builder
