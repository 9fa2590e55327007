#include "host_core/commands/commands.hpp"

namespace morvane::host_core::commands {

Task<Status> backup(const cli::Cli&, const cli::Backup&) { co_return schema_error::fail("backup is not available yet"); }

}  // namespace morvane::host_core::commands
