#pragma once
// Replacing the running daemon executable with one the home builder staged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host_core/builder/tree/staged_hostd.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::services {

using runtime::Task;

// Remembers the staged file's last seen modification time and length, so that each
// staged file is examined once per change, and why the last one was not installed.
struct UpdateCheck {
    struct Seen {
        std::int64_t mtime_sec = 0;
        std::int64_t mtime_nsec = 0;
        std::uint64_t len = 0;
        bool operator==(const Seen&) const = default;
    };
    std::optional<Seen> seen;
    // Why the last staged file was not installed; cleared when a new one is seen.
    std::optional<std::string> refused;

    // The staged path when the regular file there changed since last seen, is not empty
    // and differs from the running executable; otherwise nothing. A link or anything but
    // a regular file at the staged path is not looked at.
    std::optional<std::filesystem::path> pending(const std::filesystem::path& running_exe,
                                                 const std::filesystem::path& staged);
};

namespace self_update {

// How long a new executable has to answer `--version` before it is installed.
inline constexpr std::chrono::milliseconds VERSION_CHECK_LIMIT{10'000};

// False for executables inside an app bundle or a build tree.
bool replaceable(const std::filesystem::path& running_exe);

// Where `install` keeps the executable it replaced: "{name}.previous" beside it, so that
// a bad update can be undone by hand.
std::filesystem::path previous_path(const std::filesystem::path& running_exe);

// True when the file starts with an ELF header of this platform's class, byte order and
// machine, for a program (not a relocatable object or a core file).
bool native_executable(const std::filesystem::path& file);

// Whether a program's `--version` output begins with the daemon's version line,
// "morvane-hostd {version}".
bool version_line(std::string_view output);

// Copies the staged build beside the running executable as ".{name}.update", created
// afresh and never through a link, and checks on the way that the bytes are the ones
// the build recorded; makes the copy executable; checks that it is a program of this
// platform that answers `--version` with a version line and exit status 0 within
// `limit`; keeps the running executable as `previous_path`; then renames the copy over
// the running executable and flushes the directory. The copy is removed on every way out
// but that rename: a failed check or step, a full disk, the task dropped midway. The
// running executable changes only by that last rename.
Task<Status> install(const std::filesystem::path& running_exe, builder::StagedHostd staged,
                     std::chrono::milliseconds limit = VERSION_CHECK_LIMIT);

}  // namespace self_update

}  // namespace morvane::host_core::services
