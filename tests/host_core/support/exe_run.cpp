/*
 * Runs the daemon's program or another one as a child process and reports its output and how it
 * ended. One way blocks until the run is over and collects both streams through pipes under a time
 * limit. The other leaves the program running, with its streams going to files that can be read
 * meanwhile, and lets the test signal it and wait for it. Both give the exit code, or 128 plus the
 * signal number; a program that could not be executed shows as 127.
 */
#include "host_core/support/exe_run.hpp"

#include "support/ends_with_test.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane::test {

// Without the variable the test is marked failed but goes on, with a path at which execv is
// expected to fail.
std::string hostd_exe() {
    const char* exe = std::getenv("MORVANE_HOSTD_EXE");
    if (exe == nullptr || *exe == '\0') {
        ADD_FAILURE() << "MORVANE_HOSTD_EXE is not set";
        return "/nonexistent/morvane-hostd";
    }
    return exe;
}

ExeRun run_hostd(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& extra_env, std::chrono::seconds limit) {
    const std::string exe = hostd_exe();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Close-on-exec, so that runs started side by side from several threads do not hold
    // each other's pipes open.
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    // Taken before the fork, since getpid in the child would give the child's own id.
    const pid_t test = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        end_with_test(test);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        // The copies made by dup2 do not carry close-on-exec, so they outlast execv while the
        // original ends are no longer needed.
        for (const int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        for (const auto& [name, value] : extra_env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);

    // The parent's write ends are closed by now. Were they open, read would never report the end
    // of the output and the loop would run into the limit.
    ExeRun run;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes are watched together: reading one to its end first could leave the child blocked
    // on the other once that one is full.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_fds = 2;
    bool timed_out = false;
    while (open_fds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline covers the whole run, so output arriving steadily does not extend it. A
        // poll that runs out comes back here and ends the child.
        if (left.count() <= 0) {
            timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll passes over entries with a negative descriptor, so the other stream can be
                // awaited alone.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (const auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A run killed for exceeding the limit gives -1, which tells it from a program killed by
    // someone else: SIGKILL is 9, so that one gives 137.
    run.status = timed_out ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// Output goes to files rather than pipes, so the program never blocks because the test is not
// reading.
Background::Background(const std::string& exe, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& extra_env,
                       const std::filesystem::path& output_dir)
    : out_(output_dir / "stdout"), err_(output_dir / "stderr") {
    std::filesystem::create_directories(output_dir);
    std::vector<std::string> argv_text{exe};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once the vector is complete, as a later insertion could move the
    // strings they point into.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        end_with_test(test);
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        for (const auto& [name, value] : extra_env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
}

// Once `wait` has collected the process its id may belong to another one, so nothing is signalled
// then.
Background::~Background() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void Background::signal(int signo) const { ::kill(pid_, signo); }

// Looks at least once, even with a limit of zero, then every 20 ms. The status is kept because a
// process can be collected only once; later calls return the kept value. An end by SIGTERM, 15,
// gives 143.
std::optional<int> Background::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

namespace {
// A missing or empty file gives an empty string.
std::string whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // In one piece: a character at a time takes seconds for a large file in this build.
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}
}  // namespace

std::string Background::out() const { return whole_file(out_); }
std::string Background::err() const { return whole_file(err_); }

// Finds direct children only, by going through the numeric names in /proc. A process that ends
// during the scan leaves no readable stat line and is passed over.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": the parent is the second field after the name's ")".
        std::ifstream in(it->path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // The last ")" is sought because the name may contain one itself: in "12 (a) b) S 7" the
        // text after it is " S 7", so the parent is 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) children.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return children;
}

}  // namespace morvane::test
