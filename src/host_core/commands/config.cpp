#include "host_core/commands/commands.hpp"

namespace morvane::host_core::commands {

Task<Status> config(const cli::Cli&, const cli::Config&) { co_return schema_error::fail("config is not available yet"); }

}  // namespace morvane::host_core::commands
