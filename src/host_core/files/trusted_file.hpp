#pragma once
// Files the daemon reads, runs or trusts that a person keeps (the configuration, the API
// key file, the restic program): the daemon may run as root, so such a file is used only
// when no other user could have written it, whatever the mode of its directory is now.
// That is, as OpenSSH's StrictModes has it:
//   - it is reached the way `walk_path` allows: no directory on the way that another user
//     owns or may rename entries in (a sticky one passes), no link of another user's;
//   - it is a regular file owned by root or this process's user;
//   - neither group nor others may write it.
// The check is made on what was opened (or, for a program, on the name the walk ended at,
// which no one else can change), and that is what is used.
//
//   auto file = open_trusted_file(config_path);   // file->fd: read the text from it
//   auto program = trusted_program(restic_path);  // *program: run it by this path
//
// Failures name the file, its owner and its mode, and the mend: "{path} is owned by uid
// 65534 with mode 0644; only a file of root that group and others cannot write is
// trusted; check what it holds, then run `chown root {path}`" (or `chmod go-w {path}`, or
// both), or a directory or link on the way as `describe_fault` words it, followed by its
// mend ("; run `chmod go-w {dir}`", "; keep the file in a directory of root", "; name
// the file without that link"). A missing file is the fault `missing`, for callers that
// treat it apart.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "host_core/files/walk_path.hpp"
#include "runtime/fd.hpp"

namespace morvane::host_core::files {

// Why the file `info` at `path` is not trusted, in the words above; nothing when it is.
std::optional<std::string> untrusted_file(const struct stat& info, const std::filesystem::path& path);

struct TrustedFile {
    runtime::Fd fd;              // open for reading
    std::filesystem::path path;  // absolute, without links
};

// Why a trusted file could not be had: `missing` when nothing is at the name (or a
// directory on the way is missing; the cause is then the system's text for ENOENT), else
// the sentence above, "not a regular file", or the system's text (for a directory, EISDIR's).
struct TrustFault {
    std::string cause;
    bool missing = false;
    int error = 0;           // the failed call's errno value, when one failed
    bool untrusted = false;  // another user could have written the file, or changed the way to it
};

// `path` walked and opened for reading, without following a link at its last name or
// waiting on a FIFO, and checked as above on the descriptor. `system_text` words a failed
// call's errno value.
std::expected<TrustedFile, TrustFault> open_trusted_file(const std::filesystem::path& path,
                                                         std::string (*system_text)(int err));

// A program to run: `path` walked and checked as above (without being opened: a program
// may be executable only); its path without links, which is what is run.
std::expected<std::filesystem::path, TrustFault> trusted_program(const std::filesystem::path& path,
                                                                 std::string (*system_text)(int err));

}  // namespace morvane::host_core::files
