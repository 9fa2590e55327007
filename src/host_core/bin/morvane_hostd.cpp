// The morvane-hostd executable: start-up hygiene, the runtime, logging, the command
// line, and the command's outcome turned into the exit status.

#include <cstdio>

#include "host_core/cli/cli.hpp"
#include "host_core/dispatch.hpp"
#include "log_init/log.hpp"
#include "runtime/runtime.hpp"

namespace {

using morvane::runtime::Task;

Task<void> async_main(int argc, char** argv) {
    morvane::log_init::init_from_env();
    morvane::host_core::cli::Cli cli = morvane::host_core::cli::Cli::parse(argc, argv);
    const auto ending = morvane::host_core::ending_for(co_await morvane::host_core::dispatch(std::move(cli)));
    if (!ending.error_line.empty()) {
        std::fflush(stdout);
        std::fputs(ending.error_line.c_str(), stderr);
    }
    // An error or a restart ends the process at once: tasks still running are abandoned
    // and the child processes they own are ended.
    if (ending.status != 0) morvane::runtime::exit_process(ending.status);
}

}  // namespace

int main(int argc, char** argv) {
    morvane::runtime::prepare_process();
    morvane::runtime::block_on(async_main(argc, argv));
    return 0;
}
