#pragma once
// What the daemon keeps about its work tree outside of it, in a private directory beside
// the work directory (BuilderPaths::record_dir): the SHA-256 of each executable it built
// into the tree, and the state in which it last left the tree (tree_watch.hpp). Whoever
// could once write in the work tree may have changed anything in it, but not this record:
// an executable from the tree runs only when the bytes read through the descriptor that
// runs them are the ones recorded when the daemon put them there.

#include <optional>
#include <string>
#include <string_view>

#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// The builds the record keeps a digest of, by their file name in hostd/bin.
inline constexpr std::string_view BUILDER_LOOP_BUILD = "morvane-builder-loop";
inline constexpr std::string_view HOSTD_BUILD = "morvane-hostd";

// The record directory, made with mode 0700 when missing and otherwise held to the rule
// of `open_private_dir`: every directory on the way there out of other users' reach, the
// directory itself this user's own. One that group or others may enter or read was open
// to others at some moment, as is one another user owns: it is removed and begun afresh
// (which makes the tree the daemon's no more). Fails as `open_private_dir` does.
Result<UniqueFd> open_record_dir(const BuilderPaths& paths);

// When the directory above `dir` is out of other users' reach, a `dir` that is not a
// directory of this process's user (with `open_counts`, also one group or others may
// enter) is moved aside and removed without following a link, with a warning naming it
// and `what` it is; the caller makes it afresh. An operator's link (root's or this
// user's) is left to the caller's walk. Nothing happens while the way there is open to
// others, the directory above included, sticky or not (that fails, naming the directory),
// or when `dir` is missing or the daemon's own.
Status renew_foreign_dir(const std::filesystem::path& dir, std::string_view what, bool open_counts);

// A file of the record: absent when there is none, or when group or others have any
// access to it. Fails with "read builder record {path}" and what is wrong when it is not a
// regular file of this user ("a symbolic link", "not a regular file", "owned by uid N,
// not M"), or cannot be read.
Result<std::optional<std::string>> read_record(const BuilderPaths& paths, std::string_view name);
// Replaces a file of the record whole (mode 0600).
Status write_record(const BuilderPaths& paths, std::string_view name, std::string_view text);
// Removes a file of the record; a missing one is no error.
Status remove_record(const BuilderPaths& paths, std::string_view name);

// The record file of a build's digest: "{build}.sha256".
std::string digest_record(std::string_view build);

// The recorded SHA-256 (64 lower-case hex digits) of a build; absent when none is
// recorded. Fails as `read_record` does, and with "builder record {path}: not a SHA-256".
Result<std::optional<std::string>> recorded_digest(const BuilderPaths& paths, std::string_view build);

// The SHA-256 of everything in an open file, read from its start.
std::expected<std::string, std::error_code> file_sha256(int fd);

// Installs a built executable, the open file `built`, as `dest` in hostd/bin: a private copy beside it (".new"),
// the copy's SHA-256 recorded as the digest of `build`, then the copy renamed over `dest`.
// A crash at any point leaves an executable that matches no record rather than a record of
// a file that is not there. Fails with `copy_context` (the copy), the record's write error,
// or `rename_context` (the rename).
Status install_build(int built, const std::filesystem::path& dest, const BuilderPaths& paths,
                     std::string_view build, const std::string& copy_context, const std::string& rename_context);
// The same from the file at `built`.
Status install_build(const std::filesystem::path& built, const std::filesystem::path& dest, const BuilderPaths& paths,
                     std::string_view build, const std::string& copy_context, const std::string& rename_context);

}  // namespace morvane::host_core::builder
