#pragma once
// What the builder-loop's cargo builds from in its home (hostd/cargo) while it runs. cargo
// unpacks a dependency there once (git/checkouts: a git dependency's revision, as a clone
// of git/db; registry/src: a crate, from its archive in registry/cache) and builds from it
// again, build script included, whenever the dependency is to be built anew. It only adds
// there, whole new directories as it unpacks, and never rewrites what it unpacked. Another
// name of the cargo home (an operator's bind mount or `cp -al`, opened to others for a
// while and closed again) lets another user rewrite a dependency's build script, which
// keeps its owner, its mode and its one name. So the builder-loop's view of the sources is
// walked when it starts and at every turn while it runs: a file of the last walk that is
// gone, or at the same path with any difference (inode, mode, owner, size, times of writing
// and of change, names), or a walk that check_tree refuses, stops the builder-loop, and the
// sources are emptied before it starts again; cargo unpacks afresh, and git checks each
// object by its hash.
//
// A walk takes a file it has not seen before as cargo's only while the times the kernel keeps
// of it say cargo made it so (`CargoMade`): a file cargo unpacked since the last walk and
// rewritten through such a name before this one stops the builder-loop as well.
//
// A checkout's object store (a checkout's .git/objects) holds hard links to git/db's packs,
// which gain and lose names as cargo clones another revision from db or fetches into it:
// there only the number of names and the change time are not compared. git/db and the
// registries' indexes, which cargo rewrites as it fetches, are walked (owner, mode, names
// within) but not compared.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "host_core/launch/launch.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// How much later than its birth cargo may still change a file it makes in a checkout or an
// unpacked crate: it writes the file and sets its mode (and, for a crate, its archive time)
// as it makes it. A 60 MiB file took 0.5 s at most on a loaded 8-core machine.
inline constexpr std::chrono::milliseconds CARGO_MAKING{1000};

// Whether cargo left a file of a checkout (git/checkouts/N/R, outside its git directory) or
// of an unpacked crate (registry/src/I/C) as it made it, by its birth time (statx
// STATX_BTIME, which nobody can set) and its change time (which every write, name, mode or
// owner given to it moves, and nobody can set back). cargo makes each file there once and
// `.cargo-ok` last: newer cargos give a crate's Cargo.toml its time as they finish, so a
// crate's file's change time may reach the birth of its directory's `.cargo-ok`, and a file
// born after it was not cargo's (of a checkout, whose submodules older cargos check out
// after `.cargo-ok`, only the second is the bound). A registry
// crate's files keep the times of its archive, so one whose time of writing is later than
// its birth (and no later than its change) was written after cargo made it, however soon.
// Where the file system keeps no birth time, nothing is decided.
class CargoMade {
public:
    explicit CargoMade(std::filesystem::path cargo_home) : home_(std::move(cargo_home)) {}

    // Nothing when `entry` (its path below the cargo home) is cargo's as it made it, or no
    // such file, or a directory; else how it was changed: "changed after cargo made it",
    // "rewritten after cargo made it" or "made after cargo finished unpacking there".
    std::optional<std::string_view> changed(const SeenEntry& entry);

private:
    std::filesystem::path home_;
    std::string unpacked_;                // the last checkout or crate looked at
    std::optional<std::int64_t> ready_;   // the birth of its .cargo-ok (ns), when there is one
};

class CrateSources {
public:
    // Walks the cargo home's git and registry now (check_tree, every name within each) and
    // keeps what it saw of the sources. Fails as check_tree does, or with "crate source
    // {path} was {how}" for a file `CargoMade` finds changed.
    static Result<CrateSources> walk(const BuilderPaths& paths);

    // Walks them again: a file of the kept walk that is gone fails with "crate source
    // {path} was removed since the builder-loop's last walk of them", one of another inode,
    // size or time of writing with "... was rewritten since ...", and, when there is none,
    // one that differs otherwise with "... was changed since ..." (the first in the order of
    // their paths); the walk fails as `walk` does, a file new since the kept walk looked
    // at by `CargoMade`. Otherwise the new walk is kept in place of the last, what cargo added included.
    Status again(const BuilderPaths& paths);

    // How many files the kept walk holds.
    std::size_t size() const { return files_.size(); }

private:
    explicit CrateSources(std::map<std::string, SeenEntry> files) : files_(std::move(files)) {}

    // `walk`, where a file at a path of `known` is not looked at by `CargoMade`.
    static Result<CrateSources> walk(const BuilderPaths& paths, const std::map<std::string, SeenEntry>& known);

    std::map<std::string, SeenEntry> files_;  // by path below the cargo home
};

// The cargo home's git and registry (made as private directories where missing), for a
// cargo the daemon runs to see covered by an empty file system of its own
// (launch::Launch::covered): cargo fetches there what it builds from, checks each archive
// against its checksum and git each object by its hash, and unpacks and builds from it where
// no other name of the cargo home, nor any other user's process, reaches; it is gone when
// that cargo (the builder-loop with all its builds) ends. Nothing is covered, and the walks
// above hold the sources, for a daemon that is not root, or is refused a mount namespace of
// a child's (logged once: "home builder cannot give cargo a file system of its own; its
// crate sources are held by walks"). Fails as `open_private_dir` or
// `launch::checked_work_dir` does.
Result<std::vector<launch::WorkDir>> covered_crate_sources(const BuilderPaths& paths);

// Whether the system's answer to a try of a cover, or of entering a namespace, is of the
// moment rather than a refusal: an error a busy machine gives (ENOMEM, EAGAIN, the
// directory replaced or gone, a limit of mount namespaces reached that is not 0), or a
// signal other than a seccomp filter's SIGSYS (the out-of-memory killer's).
bool of_the_moment(const runtime::CoverRefusal& refusal);

// Whether `covered_crate_sources` covers anything, as it decides, with nothing made: the
// system is asked on the work directory. Fails as `launch::checked_work_dir` does.
Result<bool> covers_crate_sources(const BuilderPaths& paths);

// Before what the crate sources are emptied: a build of the preparation's, or the
// builder-loop's start.
enum class EmptiedFor { building, builder_loop };

// Removes the cargo home's git and registry, never through a link, logging "home builder
// emptied its cargo home's crate sources before building" (or "... before starting its
// builder-loop") with each directory there was and `reason`; cargo fetches and unpacks
// again what it needs. Fails with "remove {path}" and what stayed, or as
// `open_private_dir` does.
Status empty_crate_sources(const BuilderPaths& paths, EmptiedFor before, std::string_view reason);

}  // namespace morvane::host_core::builder
