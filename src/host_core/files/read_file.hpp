#pragma once
// Reading back a file that replace_file (replace_file.hpp) writes, the way it writes it:
// its directory may be writable by someone else, so a link standing at the file's name is
// never followed, only a regular file is read (a FIFO planted there would block the
// reader, a device might never end), and only up to a size limit.
//
//   auto text = read_state_file(dir / "status.json", STATE_FILE_LIMIT);
//
// Failures read "read {path}" with the cause: the failed system call's text, "a symbolic
// link", "not a regular file" or "larger than {limit} bytes"; for a state file also what
// makes it or its directory untrustworthy (state_dir.hpp): "owned by uid N", "open to
// group or others (mode M)", "{directory} is owned by uid N", ...

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::files {

// The largest state file read (status.json, backups.json); either is a few kilobytes.
inline constexpr std::size_t STATE_FILE_LIMIT = 16 * 1024 * 1024;

// The file at `path` as it is, checked as above.
Result<std::string> read_replaced_file(const std::filesystem::path& path, std::size_t limit);

// The whole of the regular file open at `fd`, up to `limit` bytes, or the cause of a
// failure ("not a regular file", "larger than {limit} bytes", the system's text): for a
// file opened some other way than by path, e.g. relative to a directory walked to.
std::expected<std::string, std::string> read_open_regular_file(int fd, std::size_t limit);

// A state file (status.json, backups.json): read as `read_replaced_file` does, from a
// directory held to the rule of state_dir.hpp, and only when the file passes it too.
Result<std::string> read_state_file(const std::filesystem::path& path, std::size_t limit);

// The refusal `read_state_file` gives for `path` because another user may have put the
// file or its directory there; nothing when the file is trusted, missing, or fails to be
// read for another reason (a link or FIFO in a directory only the daemon's user writes).
std::optional<ErrorInfo> state_file_refusal(const std::filesystem::path& path);

// Why opening `path` with O_NOFOLLOW failed with `err`: "a symbolic link" when a link
// stands at its name, else the system's text.
std::string nofollow_open_failure(const std::filesystem::path& path, int err);

}  // namespace morvane::host_core::files
