// The morvane-hostd executable: start-up hygiene, the runtime, logging, the command
// line, and the command's outcome turned into the exit status.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "host_core/cli/cli.hpp"
#include "host_core/dispatch.hpp"
#include "log_init/log.hpp"

namespace {

using morvane::runtime::Task;

// Interim process driver until the shared runtime is available.
namespace interim {

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int opened = ::open("/dev/null", O_RDWR);
            if (opened >= 0 && opened != fd) {
                ::dup2(opened, fd);
                ::close(opened);
            }
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
}

template <class T>
T block_on(Task<T> main) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(main), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

[[noreturn]] void exit_process(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace interim

Task<int> async_main(int argc, char** argv) {
    morvane::log_init::init_from_env();
    morvane::host_core::cli::Cli cli = morvane::host_core::cli::Cli::parse(argc, argv);
    const auto ending = morvane::host_core::ending_for(co_await morvane::host_core::dispatch(std::move(cli)));
    if (!ending.error_line.empty()) {
        std::fflush(stdout);
        std::fputs(ending.error_line.c_str(), stderr);
    }
    // An error or a restart ends the process at once: tasks still running are abandoned
    // and the child processes they own are ended.
    if (ending.status != 0) interim::exit_process(ending.status);
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    interim::prepare_process();
    return interim::block_on(async_main(argc, argv));
}
