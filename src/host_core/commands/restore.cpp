#include "host_core/commands/commands.hpp"

namespace morvane::host_core::commands {

Task<Status> restore(const cli::Cli&, const cli::Restore&) { co_return schema_error::fail("restore is not available yet"); }

}  // namespace morvane::host_core::commands
