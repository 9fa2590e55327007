#include "host_core/commands/commands.hpp"

namespace morvane::host_core::commands {

Task<Result<RunExit>> run(const cli::Cli&, const cli::Run&) {
    co_return std::unexpected(schema_error::error_info("run is not available yet"));
}

}  // namespace morvane::host_core::commands
