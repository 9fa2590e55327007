#include "host_core/commands/commands.hpp"

namespace morvane::host_core::commands {

Task<Status> snapshots(const cli::Cli&, const cli::Snapshots&) { co_return schema_error::fail("snapshots is not available yet"); }

}  // namespace morvane::host_core::commands
