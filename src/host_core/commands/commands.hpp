#pragma once
// One entry point per command; dispatch picks one from the parsed command line.

#include <string_view>

#include "host_core/cli/cli.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::commands {

using runtime::Task;

// What `run` asks of the process when it returns normally.
enum class RunExit { Stopped, Updated };

Task<Result<RunExit>> run(const cli::Cli& cli, const cli::Run& cmd);
Task<Status> status(const cli::Cli& cli);
Task<Status> backup(const cli::Cli& cli, const cli::Backup& cmd);
Task<Status> snapshots(const cli::Cli& cli, const cli::Snapshots& cmd);
Task<Status> restore(const cli::Cli& cli, const cli::Restore& cmd);
Task<Status> config(const cli::Cli& cli, const cli::Config& cmd);

// Writes a command's output to standard output. A reader that closed the pipe early
// (`status | head`) ends nothing: the command goes on as if the write had been read.
Status print(std::string_view text);
// As `print`, for output that quotes restic, the control plane or Docker: control
// characters are written as JSON escapes, so a printed document stays the same document
// and none of theirs reaches the terminal.
Status print_escaped(std::string_view text);

}  // namespace morvane::host_core::commands
