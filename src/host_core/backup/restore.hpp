#pragma once
// The guard of the restore command: a restore never writes into the live .ai directory
// of an environment, whose d-pod may be running on it.

#include <filesystem>
#include <string_view>

namespace morvane::host_core::backup {

inline constexpr std::string_view LIVE_DIRECTORY_REFUSAL =
    "restore into a different directory; the d-pod's .ai directory is live";

// True when `target` is the live `ai_dir`, lies inside it or contains it. Both are
// compared as the places they name: made absolute, with symbolic links and "." and ".."
// parts resolved, so that neither a link nor a relative spelling slips past.
bool touches_live_directory(const std::filesystem::path& target, const std::filesystem::path& ai_dir);

}  // namespace morvane::host_core::backup
