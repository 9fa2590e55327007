/*
 * Forks a child with its standard streams replaced, runs a test's code in it and hands back what
 * it wrote and how it ended. `open_stream` makes the ends of a stream; the child puts its own in
 * place with `dup2`, while the parent drains the other with `read_all` and then waits. Standard
 * error is set up but not collected.
 */
#include "log_init/support/child.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pty.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane::test {
namespace {

// A side without a descriptor stays at -1, as `parent` does for a file.
struct Ends {
    int parent = -1;  // read end (pipe, pty master) kept by the test
    int child = -1;   // what the child gets as its stream
};

Ends open_stream(Stream kind) {
    Ends e;
    switch (kind) {
        case Stream::Pipe: {
            int fds[2];
            if (::pipe(fds) != 0) throw std::runtime_error("pipe");
            e.parent = fds[0];
            e.child = fds[1];
            break;
        }
        case Stream::Terminal:
            if (::openpty(&e.parent, &e.child, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
            break;
        case Stream::File: {
            std::FILE* f = std::tmpfile();
            if (f == nullptr) throw std::runtime_error("tmpfile");
            // `fclose` closes the stream's own descriptor; the duplicate keeps the file open.
            e.child = ::dup(::fileno(f));
            std::fclose(f);
            break;
        }
    }
    return e;
}

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of file, or EIO once a terminal's other side is closed
        }
    }
    return out;
}

}  // namespace

ChildResult run_in_child(Stream stdout_kind, Stream stderr_kind, const std::vector<EnvVar>& env,
                         const std::function<void()>& body) {
    if (stdout_kind == Stream::File) throw std::invalid_argument("standard output is collected: pipe or terminal");
    // Text still buffered here would be copied by the fork, and the child's own flush would write
    // it into the collected output.
    std::fflush(nullptr);
    const Ends out = open_stream(stdout_kind);
    const Ends err = open_stream(stderr_kind);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::dup2(out.child, STDOUT_FILENO);
        ::dup2(err.child, STDERR_FILENO);
        // The guard keeps 1 and 2 open and also skips the -1 of a file.
        for (const int fd : {out.parent, out.child, err.parent, err.child}) {
            if (fd > STDERR_FILENO) ::close(fd);
        }
        ::unsetenv("RUST_LOG");
        ::unsetenv("LOG_FORMAT");
        for (const auto& v : env) {
            if (v.value) {
                ::setenv(v.name, v.value->c_str(), 1);
            } else {
                ::unsetenv(v.name);
            }
        }
        body();
        std::fflush(nullptr);
        ::_exit(0);
    }
    ::close(out.child);
    ::close(err.child);
    ChildResult result;
    // Reading comes before `waitpid`, since a child with more output than the pipe holds would
    // otherwise block and never exit. The end is seen because the parent has closed its copy of
    // the child's end.
    result.out = read_all(out.parent);
    ::close(out.parent);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (err.parent >= 0) ::close(err.parent);
    // Death by signal 6 gives 134, as in a shell.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (stdout_kind == Stream::Terminal) std::erase(result.out, '\r');
    return result;
}

}  // namespace morvane::test
