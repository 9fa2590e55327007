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

// Copies the staged file beside the running executable as ".{name}.update", makes it
// executable and renames it over the running executable.
Status install(const std::filesystem::path& running_exe, const std::filesystem::path& staged);

}  // namespace self_update

}  // namespace morvane::host_core::services
