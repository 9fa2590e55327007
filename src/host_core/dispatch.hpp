#pragma once
// Runs the one command the command line chose, and turns its outcome into what the
// process does on the way out.

#include <string>

#include "host_core/cli/cli.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core {

enum class Outcome {
    Done,     // the command finished
    Restart,  // `run` installed a new executable; the service manager is to start it
};

runtime::Task<Result<Outcome>> dispatch(cli::Cli cli);

// How the process ends after `dispatch`.
struct Ending {
    int status = 0;          // 0, 1 after an error, 75 for a restart
    std::string error_line;  // for standard error; empty unless status is 1
};

Ending ending_for(const Result<Outcome>& outcome);

}  // namespace morvane::host_core
