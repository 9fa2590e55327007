#pragma once
// The object stores git reads a checkout's objects from besides its own. A slot checkout
// is cloned sharing builder/repo's objects, and git finds them through the slot's
// ".git/objects/info/alternates", a file in the tree like any other: rewritten in place
// through another name of the slot (an operator's bind mount opened to others for a
// while), it names another user's store first, and every later git of root's in that slot
// reads their objects, packs and indexes as the checkout's. builder/repo borrows from no
// store, and what it would borrow every slot would borrow too.
//
// So the file is the daemon's alone: written afresh (a new file renamed over the old, so
// that a descriptor someone kept of the old one writes to a removed file) right before
// each git the daemon runs in a slot and whenever a use of the checkouts begins or ends
// (use_note.hpp), and for builder/repo there is none at all. What stood there before is
// compared with the daemon's text, and a difference is named.

#include <filesystem>
#include <optional>
#include <string>

#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// Makes the borrowed objects of `checkout` (builder/repo or a slot checkout beside it) the
// daemon's: for a slot, ".git/objects/info/alternates" written afresh holding exactly
// "{repo}/.git/objects" and a line feed; for builder/repo, no such file. A checkout with no
// git directory yet is left alone. Gives what was wrong with what stood there before:
// "{file} named other objects than {repo}/.git/objects", "{file} was removed" (a slot's)
// or "{file} named objects for {repo} to borrow"; nothing when it was the daemon's. Fails
// as `open_private_dir` does, or with "remove {file}" or replace_file's failure.
Result<std::optional<std::string>> own_borrowed_objects(const BuilderPaths& paths,
                                                        const std::filesystem::path& checkout);

}  // namespace morvane::host_core::builder
