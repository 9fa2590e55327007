#pragma once
// Whole-file replacement for the files other processes read (the state files, the
// configuration): the bytes go to a new temporary file beside the target, which is
// flushed to the disk and renamed over the target, and the directory is synced, so a
// reader sees the old file or the new one and a power loss leaves one of the two.
//
// The directory the target lives in may be writable by someone else. The temporary file
// therefore gets a fresh random name and is created exclusively (a link, FIFO or file
// already standing at that name makes the creation fail instead of being opened), and
// every step goes through one descriptor of the directory, so a directory swapped for
// another one midway changes nothing. The rename replaces a link standing at the target
// itself rather than writing through it. On any failure the temporary file is removed.
// In a directory group or others may write in, a new file gets no access for them at all
// (the readers there hold the files to that, state_dir.hpp).
//
// A file a person keeps (the configuration) may keep the access they gave it: with
// `Access::kept` the new file takes the mode, owner and group of the file it replaces.
// Where the system does not let this user give it the owner, it stays this user's; where
// it does not let it give the group either, the group gets no access, so that no one who
// could not read the old file can read the new one.
//
//   replace_file(dir / "status.json", text, 0644, "json.tmp");
//     -> writes dir/status.Ab3x9Q.json.tmp, renames it to dir/status.json
//
// Failures read "write {temporary path}", "replace {target}", "sync {directory}" or "keep
// the owner and group of {target}", with the failed system call's text as the cause.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::files {

// Permission bits of a file that its owner writes and everyone may read (the state files
// and the configuration hold no secret).
inline constexpr mode_t READABLE_FILE_MODE = 0644;

// How a failed system call (an errno value) reads as the cause of an error.
using ErrnoText = std::string (*)(int err);

// The system's text alone ("Permission denied").
std::string errno_message(int err);

// What the file that replaces another one gets: `mode` and this user's ownership, or the
// replaced file's mode, owner and group (`mode` only where there was no regular file).
enum class Access { given, kept };

// Replaces `target` by a regular file holding `bytes` with permission bits `mode`.
// The temporary file is named like the target with its extension replaced by
// `temp_extension` and six random letters and digits before it ("config.toml" with
// "toml.tmp" gives "config.{random}.toml.tmp"). The target's directory must exist.
Status replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                    std::string_view temp_extension = "tmp", ErrnoText describe = errno_message,
                    Access access = Access::given);

}  // namespace morvane::host_core::files
