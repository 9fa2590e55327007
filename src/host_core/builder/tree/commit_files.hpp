#pragma once
// The files a commit id names, taken from bytes the daemon hashed itself, and a checkout
// held to them file by file.
//
// git checks the hash of the commit and of its top-level tree as it checks them out, but
// not of a tree below: a sub-tree's stored object (a loose file, or a pack rewritten in
// place) replaced under its id through another name of the git directory has git write
// other files, and git's index, its status and its own walk of the objects all agree with
// what it wrote. Swapping the object back before or after any check of git's leaves no
// trace either. So the daemon reads the commit and every tree below it itself, each level
// of trees in one `git cat-file --batch` run whose output nobody else reaches, hashes each
// object as git frames it ("{type} {size}\0{content}", SHA-1 or SHA-256 by the id's
// length) and takes none whose hash is not its id; then it hashes each file of the
// checkout the same way ("blob {size}\0") and compares.
//
// A check of a checkout costs reading each of its files once and one git run per level
// of its trees: about the cost of the index refresh git does for the preparation.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host_core/builder/tree/build_trees.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// git's name of an object: the lower-case hex hash of "{type} {size}\0{content}", SHA-1
// for a 40-digit `like` id and SHA-256 for a 64-digit one.
std::string git_object_id(std::string_view like, std::string_view type, std::string_view content);

// One entry of a commit that git checks out: a regular file (0100644 or 0100755), a
// symbolic link (0120000, its target the blob's content) or a submodule (0160000, which
// git leaves an empty directory), with its path below the tree and its object id.
struct CommitFile {
    std::string path;
    std::uint32_t mode = 0;
    std::string id;
};

// The walk from a commit id down its trees. `wanted` gives the ids to read next, one a
// line, as `git cat-file --batch` takes them, and `take` is given that run's output: the
// commit and every tree `hint` added first (what `git ls-tree -r -t -z` lists, which saves
// a run per level), then whatever trees the walk still needs. Only objects that hash to
// their id are taken, and the walk goes from the commit through the trees it took, so a
// hint is never believed. Each tree the walk needs must be there, be a tree, and hash to
// its id; each of its entries names a file git could write (no "", ".", "..", ".git" or
// "/"), of a mode git checks out. Failures name the object, the path it stands for and
// `checkout`, whose git directory was read: "{place} read from {checkout} hashes to
// {other}: the object stored under its id is another", "... is missing", "... is a
// {type}, not a {type}", "... names no tree", "... has an entry {name} that git does not
// check out" ({place} "commit {id}", "the top tree ({id})" or "the tree of {path}
// ({id})"), or "the output of git cat-file for {checkout} ends early" / "... is not
// git's".
class CommitRead {
public:
    CommitRead(std::string commit, std::filesystem::path checkout);

    void hint(std::string_view listing);
    std::string wanted() const;
    Status take(std::string_view batch);
    bool done() const { return wanted_.empty(); }
    const std::string& commit() const { return commit_; }

    // Once done: the commit's files, in the order of their paths.
    const std::vector<CommitFile>& files() const { return files_; }

private:
    struct Read {
        std::string type;
        std::string content;
    };
    // Goes down from what was taken as far as it reaches; what it still needs is wanted.
    Status walk();
    Status take_tree(const std::string& path, std::string_view content);

    std::string commit_;
    std::filesystem::path checkout_;
    std::vector<std::string> wanted_;
    std::map<std::string, Read> read_;
    std::map<std::string, std::string> wrong_;  // id: what its stored object hashes to
    std::set<std::string> missing_;
    bool commit_taken_ = false;
    // The trees still to walk: their id and the path they stand for.
    std::vector<std::pair<std::string, std::string>> pending_;
    std::vector<CommitFile> files_;
};

// `checkout` holds what `files` lists of `commit` and nothing beside it (its .git aside),
// as `noted` saw it (CheckoutNote's entries, .git's among them): each file with the
// content and executable bit its blob gives, each link with the target, each submodule an
// empty directory, every directory on the way to one of them. Each file is opened
// without following a link, must be the one `noted` saw, and is hashed as a blob.
// Fails with "{path} holds blob {found}, not {id}, which commit {commit} names", "{path}
// is {kind}, not {kind} as commit {commit} names it", "{path} of commit {commit} is
// missing", "{path} is not in commit {commit}" or "{path} is not the file noted after
// the checkout", paths shown below `checkout`; or with the failure to read a file.
//
// Given a directory (`copy_into`, empty), the checkout is copied there as it is checked:
// each file made afresh and written with the very bytes that were hashed, so the copy holds
// what the commit names whatever happens to the checkout afterwards, or the check fails.
// Fails also with "copy {path} for the build" and the system's error.
Status check_commit_files(const std::filesystem::path& checkout, std::string_view commit,
                          const std::vector<CommitFile>& files, const std::vector<SeenEntry>& noted,
                          int copy_into = -1);

}  // namespace morvane::host_core::builder
