#pragma once
// Replacing the running daemon executable with one the home builder staged.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::services {

// Remembers the staged file's last seen modification time and length, so that each
// staged file is examined once per change.
struct UpdateCheck {
    std::optional<std::filesystem::file_time_type> seen_mtime;
    std::uint64_t seen_len = 0;

    // The staged path when it changed since last seen, is not empty and differs from
    // the running executable; otherwise nothing.
    std::optional<std::filesystem::path> pending(const std::filesystem::path& running_exe,
                                                 const std::filesystem::path& staged);
};

namespace self_update {

// False for executables inside an app bundle or a build tree.
bool replaceable(const std::filesystem::path& running_exe);

// Where `install` keeps the executable it replaced: "{name}.previous" beside it, so that
// a bad update can be undone by hand.
std::filesystem::path previous_path(const std::filesystem::path& running_exe);

// True when the file starts with an ELF header of this platform's class, byte order and
// machine, for a program (not a relocatable object or a core file).
bool native_executable(const std::filesystem::path& file);

// Copies the staged file beside the running executable as ".{name}.update", flushes it
// to disk, makes it executable and checks that it is a program of this platform; keeps
// the running executable as `previous_path`; then renames the copy over the running
// executable and flushes the directory. The running executable changes only by that
// last rename.
Status install(const std::filesystem::path& running_exe, const std::filesystem::path& staged);

}  // namespace self_update

}  // namespace morvane::host_core::services
