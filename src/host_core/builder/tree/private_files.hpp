#pragma once
// The builder's work directory holds what the daemon runs (the builder-loop, its own next
// executable) and what it writes (logs, the throttle file, the tunnel key), and the daemon
// may run as root. Another local user who could write anywhere in it could make the daemon
// run their program or write through their link. So every directory the builder writes in
// is created with mode 0700, and an existing one is used only when it is a directory owned
// by this process's user that neither group nor others may write. The directories above
// it, and every link on the way to it, must be out of other users' reach as well, since
// children are started and files opened by path: whoever may rename an entry in one of
// them could swap the whole tree for their own. Files the builder writes are created
// afresh and exclusively, never through a link.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/paths.hpp"
#include "host_core/files/walk_path.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// A file as the system knows it whatever its name: its device and inode.
using Identity = std::pair<dev_t, ino_t>;

inline Identity identity(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// "open builder directory {dir}" with the system's error `ec`.
std::unexpected<schema_error::ErrorInfo> open_failed(std::error_code ec, const std::filesystem::path& dir);

// What is wrong with a path `files::walk_path` or `files::open_to_others` refused, as it
// reads after "unsafe builder directory {path}": "owned by uid N", "writable by group or
// others (mode M)", "a symbolic link owned by uid N", "a symbolic link", "not a
// directory"; the system's text for a failure to follow it.
std::string fault_text(const files::PathFault& fault);

// What makes an open file or directory untrustworthy: another owner than this process's
// user, or write access for group or others. Absent when neither.
std::optional<std::string> foreign_or_shared(const struct stat& info);

// Opens the work directory and then each directory that `below` names inside it, never
// through a link below the work directory (the work directory itself may be one), and
// checks each as above. Every directory on the way from "/" to the work directory, links
// followed, must be owned by root or this process's user and not writable by group or
// others, sticky or not, and every link on the way owned by one of those two. A sticky
// directory (as /tmp is) keeps others from renaming the daemon's names, not from adding
// their own: git, cargo and rustup, run below, read settings from every directory above
// the one they run in, so a `.cargo/config.toml` added there would run as the daemon.
// With `create`, a missing directory is made with mode 0700 (the work directory together
// with its missing ancestors). Fails with "unsafe builder directory {path}" and what is
// wrong with it, "create builder directory {path}" or "open builder directory {path}".
Result<UniqueFd> open_private_dir(const std::filesystem::path& work_dir, const std::filesystem::path& below,
                                  bool create);

// Why a file in a private directory is not to be trusted, or the system's error (`error`
// non-zero, `what` its text) for one that could not be opened at all.
struct FileRefusal {
    std::string what;
    int error = 0;
};

// A file in the open directory `dir`, opened for reading without following a link or
// waiting on a FIFO, when it is a regular file of this process's user that group and
// others cannot write (`foreign_or_shared`).
std::expected<UniqueFd, FileRefusal> open_own_file(int dir, const std::filesystem::path& name);

// Every directory the builder writes in, made or checked as `open_private_dir` does: the
// work directory; "builder" with the builder-loop's cargo target; "hostd" with "bin",
// "bin-build", "logs", "tunnel" and the children's homes, "home" with its ".config",
// "git-template" and "cargo" (child_homes.hpp).
Status ensure_work_dirs(const BuilderPaths& paths);

// The directory of each of the `cargo_slots` checkouts (at least one), made or checked the
// same way. git clones into the empty directory, so that making a checkout changes
// nothing in "builder" itself (tree_watch.hpp); what git puts inside is git's own.
Status ensure_checkout_dirs(const BuilderPaths& paths, std::uint32_t cargo_slots);

// Creates `path` for writing: a leftover file or link of that name is removed first, and
// the new file is created exclusively, never through a link, with `mode` (before the
// umask).
std::expected<UniqueFd, std::error_code> create_fresh(const std::filesystem::path& path, mode_t mode);

// Copies the file `from` into a file created at `to` as `create_fresh` does, with the
// permission bits of `from` less write access for group and others; the SHA-256 of the
// copy. Failures carry `context`; a copy that failed is removed.
Result<std::string> copy_fresh(const std::filesystem::path& from, const std::filesystem::path& to,
                               const std::string& context);
// The same from an open file, copied from its start.
Result<std::string> copy_fresh(int from, const std::filesystem::path& to, const std::string& context);

// The names in the open directory `dir` (not "." and ".."), from its start; absent when
// it cannot be listed.
std::optional<std::vector<std::string>> dir_entries(int dir);

// Copies everything from one open file to another (from their current offsets); the
// SHA-256 of the bytes copied.
std::expected<std::string, std::error_code> copy_contents(int from, int to);

}  // namespace morvane::host_core::builder
