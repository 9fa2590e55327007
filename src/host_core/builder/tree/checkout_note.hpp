#pragma once
// What git checked out, as it was right after the checkout. cargo reads the checkout for
// a build some minutes later; the checks at a moment (the mounts, the names of each file,
// the owners and modes) see another name of the tree only while it exists, and an
// operator's bind mount or `cp -al` of the checkout, opened to others for a while and
// undone before cargo ends, lets another user rewrite a source file in between. The note
// keeps what a walk sees of every entry (build_trees.hpp: among it each file's inode and
// change time, which every change through any name moves and nobody can set back), and
// is compared before anything built from the checkout is staged or installed: whatever
// changed since is named, and nothing built then leaves the tree.
//
// A walk costs one status call per entry and keeps about a hundred bytes and the path of
// each; a checkout of ten thousand entries is noted or compared in some tens of
// milliseconds, half again a bare walk of it (bench/tree_note_bench.cpp).

#include <filesystem>
#include <vector>

#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

class CheckoutNote {
public:
    // Walks `checkout` (check_tree, one name for each file, its git directory included)
    // and notes every entry. Fails as check_tree does.
    static Result<CheckoutNote> take(const BuilderPaths& paths, std::filesystem::path checkout);

    // Walks it again: fails, naming the first entry in the order of paths that is not as
    // noted, with "{path} changed since git checked it out", "{path} was added since git
    // checked out {checkout}" or "{path} was removed since git checked out {checkout}";
    // or as check_tree does.
    Status unchanged() const;

    const std::filesystem::path& checkout() const { return checkout_; }
    // What the walk saw, in the order of their paths.
    const std::vector<SeenEntry>& entries() const { return entries_; }

private:
    CheckoutNote(const BuilderPaths& paths, std::filesystem::path checkout, std::vector<SeenEntry> entries)
        : work_dir_(paths.work_dir), checkout_(std::move(checkout)), entries_(std::move(entries)) {}

    std::filesystem::path work_dir_;
    std::filesystem::path checkout_;
    std::vector<SeenEntry> entries_;  // in the order of their paths
};

}  // namespace morvane::host_core::builder
