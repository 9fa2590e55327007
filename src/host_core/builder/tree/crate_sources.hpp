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
// A checkout's object store (a checkout's .git/objects) holds hard links to git/db's packs,
// which gain and lose names as cargo clones another revision from db or fetches into it:
// there only the number of names and the change time are not compared. git/db and the
// registries' indexes, which cargo rewrites as it fetches, are walked (owner, mode, names
// within) but not compared.

#include <map>
#include <string>
#include <string_view>

#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

class CrateSources {
public:
    // Walks the cargo home's git and registry now (check_tree, every name within each) and
    // keeps what it saw of the sources. Fails as check_tree does.
    static Result<CrateSources> walk(const BuilderPaths& paths);

    // Walks them again: a file of the kept walk that is gone fails with "crate source
    // {path} was removed since the builder-loop's last walk of them", one of another inode,
    // size or time of writing with "... was rewritten since ...", and, when there is none,
    // one that differs otherwise with "... was changed since ..." (the first in the order of
    // their paths); the walk fails as check_tree does. Otherwise the new walk is kept in place of the last, what cargo added included.
    Status again(const BuilderPaths& paths);

    // How many files the kept walk holds.
    std::size_t size() const { return files_.size(); }

private:
    explicit CrateSources(std::map<std::string, SeenEntry> files) : files_(std::move(files)) {}

    std::map<std::string, SeenEntry> files_;  // by path below the cargo home
};

// Removes the cargo home's git and registry, never through a link, logging "home builder
// emptied its cargo home's crate sources before starting its builder-loop" with each
// directory there was and `reason`. Fails with "remove {path}" and what stayed, or as
// `open_private_dir` does.
Status empty_crate_sources(const BuilderPaths& paths, std::string_view reason);

}  // namespace morvane::host_core::builder
