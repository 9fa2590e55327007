#include "host_core/commands/commands.hpp"

namespace morvane::host_core::commands {

Task<Status> status(const cli::Cli&) { co_return schema_error::fail("status is not available yet"); }

}  // namespace morvane::host_core::commands
