#pragma once
// An environment's directories in the data directory: DATA/ENV and DATA/ENV/ai, the one
// a d-pod's agent container binds read-write and a backup reads. The data directory may
// be one that every user may add names to (a sticky one, as /tmp is), and the daemon may
// run as root; a directory another user made there, or a link of theirs, must never be
// bound into a container, backed up or taken for the environment's.
//
// So DATA is reached the way `open_state_dir` allows, and ENV and ai are looked up one
// name at a time from a descriptor of the directory above, never through a link; each
// must be a directory of root or this process's user that group and others cannot write.
// With `create`, the daemon makes the missing ones itself (mode 0755).
//
//   auto ai = environment_dir(limits.ai_dir(id), EnvDir::create);
//   if (!ai) return environment_dir_error(ai.error(), limits.ai_dir(id), EnvDir::create);

#include <expected>
#include <filesystem>

#include "host_core/files/walk_path.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::files {

enum class EnvDir { existing, create };

// `ai_dir` (DATA/ENV/ai) checked, and with `create` made, as described above. Gives its
// path. The refusals are PathFaults naming the directory at fault: `foreign_owner`,
// `shared`, `foreign_link` or `link`, `not_directory`, `missing` (only without
// `create`), and those of `open_state_dir` for DATA.
std::expected<std::filesystem::path, PathFault> environment_dir(const std::filesystem::path& ai_dir, EnvDir mode);

// A refusal of `environment_dir` as an error: "create {ai_dir} ({fault})" with `create`,
// else "unsafe environment directory {ai_dir} ({fault})".
ErrorInfo environment_dir_error(const PathFault& fault, const std::filesystem::path& ai_dir, EnvDir mode);

}  // namespace morvane::host_core::files
