#pragma once
// A checkout's git directory holds only what git itself makes of the builder's clone. git
// takes far more from `.git` than the objects, references and index the daemon asks it
// for, and `.git` lies in the tree like any other directory: a file put there through
// another name of the tree (an operator's bind mount or `cp -al` copy, opened to others for
// a while) is read by every later git in that checkout, the builder-loop's as root among
// them, which is given no GIT_DIR. A "commondir" file hands git another directory's
// settings and references, a gitfile in place of `.git` another git directory altogether,
// info/attributes changes the bytes git writes for a file (an encoding, line ends, $Id$)
// while its status stays clean, info/grafts and "shallow" give commits other parents, and
// a replace ref, a commit-graph or a multi-pack index another object in place of the one
// named.
//
// So each checkout's `.git` is held to a fixed list: the names git makes for a clone, a
// fetch, a detached checkout, its index and its own housekeeping under the settings every
// builder git is given (GIT_SETTINGS: no templates, no commit-graph, no split index),
// and the few a template of an older clone left that git never reads for a checkout
// (description, hooks/*.sample, info/exclude, branches/). Every reference, loose or packed,
// is a branch, a tag or a remote-tracking one, and objects are borrowed only by a slot
// checkout (their store is another check's). Anything else makes the checkout afresh.

#include <cstdint>
#include <string_view>

#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// An object id as git writes one: SHA-1 or SHA-256, in lower-case hex.
bool object_id(std::string_view text);

// The git directory of the checkout of `slot` (builder/repo for 0): passes when it is a
// directory holding only the names of the list above, each a directory or regular file as
// git makes it, and a packed-refs file whose every line is its header, a peeled object or
// a branch, tag or remote-tracking ref; or when the checkout is not there or is empty (not
// cloned yet). Fails with "{path} is not a directory", "{checkout} holds files but no git
// directory", "{path} is not what git makes in the daemon's checkout" (the first such
// entry in the order of paths) or "{path} line {n} is not a branch, tag or remote-tracking
// ref", or with the failure to read it.
Status check_git_dir(const BuilderPaths& paths, std::uint32_t slot);

// `check_git_dir` for the checkout of each of `cargo_slots` slots (at least builder/repo),
// failing as the first that fails.
Status check_git_dirs(const BuilderPaths& paths, std::uint32_t cargo_slots);

}  // namespace morvane::host_core::builder
