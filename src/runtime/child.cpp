#include "runtime/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "runtime/fd.hpp"
#include "runtime/internal.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace morvane::runtime {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::error_code errno_code(int e = errno) { return {e, std::system_category()}; }

ErrorInfo system_failure(std::string context, int e = errno) {
    return schema_error::context_error(errno_code(e), std::move(context));
}

// How a wait for a child that was cancelled ends.
std::unexpected<ErrorInfo> wait_cancelled() { return schema_error::fail("wait for child: cancelled"); }

// ---- the registry of live children -------------------------------------------------

std::mutex registry_mutex;
std::set<pid_t>& registry() {
    static auto* pids = new std::set<pid_t>;  // never destroyed: exit paths may run late
    return *pids;
}

void unregister(pid_t pid) {
    std::lock_guard lock(registry_mutex);
    registry().erase(pid);
}

// ---- descriptors -------------------------------------------------------------------

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signo) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

ExitStatus decode_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
        s.core_dumped = WCOREDUMP(status);
    }
    return s;
}

// How long a dropped handle waits for its killed child before leaving it to the
// background: only a process stuck in the kernel takes that long.
constexpr std::chrono::milliseconds KILLED_CHILD_WAIT{1000};

// Reaps a child already sent SIGKILL. A killed process ends within moments, and that is
// waited for right here, so that once its handle is gone the child is gone too: nothing it
// does can still happen after (a write into a directory about to be removed), and no
// process that ends at once leaves it unreaped. One that outlasts the wait is reaped in
// the background while the runtime runs, else waited for.
void reap_killed(pid_t pid, Fd pidfd) {
    if (pidfd.get() >= 0) {
        pollfd ended{pidfd.get(), POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + KILLED_CHILD_WAIT;
        for (;;) {
            using std::chrono::duration_cast, std::chrono::milliseconds;
            const auto left = duration_cast<milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0 || ::poll(&ended, 1, static_cast<int>(left)) != -1 || errno != EINTR) break;
        }
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        unregister(pid);
        return;
    }
    if (running() && pidfd.get() >= 0) {
        auto fd = pidfd.release();
        asio::co_spawn(
            executor(),
            [](pid_t pid, int fd) -> Task<void> {
                stream_descriptor sd(co_await asio::this_coro::executor, fd);
                co_await sd.async_wait(stream_descriptor::wait_read, use_tuple);
                if (::waitpid(pid, nullptr, WNOHANG) == pid) unregister(pid);
            }(pid, fd),
            asio::detached);
        return;
    }
    while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
    unregister(pid);
}

// The environment block: explicit entries, over this process's when asked.
std::vector<std::string> environment_of(const Command& command) {
    std::vector<std::string> block;
    auto overridden = [&](std::string_view entry) {
        auto eq = entry.find('=');
        auto key = entry.substr(0, eq);
        for (const auto& [k, v] : command.env) {
            if (k == key) return true;
        }
        return false;
    };
    if (command.inherit_env) {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            if (!overridden(*e)) block.emplace_back(*e);
        }
    }
    for (const auto& [k, v] : command.env) block.push_back(k + "=" + v);
    return block;
}

std::string_view path_value_for(const Command& command) {
    for (const auto& [k, v] : command.env) {
        if (k == "PATH") return v;
    }
    const char* own = std::getenv("PATH");
    return own != nullptr ? std::string_view(own) : std::string_view();
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// What the child of `fork_dying_with_parent` does with its streams: the descriptor each
// of 0, 1 and 2 becomes (NO_CHANGE keeps this process's, TO_NULL opens /dev/null).
constexpr int NO_CHANGE = -1;
constexpr int TO_NULL = -2;
struct ForkSetup {
    std::array<int, 3> streams{NO_CHANGE, NO_CHANGE, NO_CHANGE};
    int passed = -1;
    const char* cwd = nullptr;
    int cwd_fd = -1;
    bool own_group = false;
    bool set_nofile = false;
    rlimit nofile{};
    const std::vector<CoveredDir>* covered = nullptr;
    const EnteredSpace* entered = nullptr;
};

// Whether `path` leads to the directory `device` and `inode` name, as lstat sees it now;
// ESTALE when it leads elsewhere.
bool still_there(const CoveredDir& dir) {
    struct stat info {};
    if (::lstat(dir.path.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_dev != dir.device || info.st_ino != dir.inode) {
        errno = ESTALE;
        return false;
    }
    return true;
}

// Moves this process into the held namespace `space` names, and into its working
// directory there.
bool enter_space(const EnteredSpace& space) {
    if (::setns(space.mount_ns, CLONE_NEWNS) != 0) return false;
    if (::chdir(space.cwd.path.c_str()) != 0) return false;
    struct stat info {};
    if (::stat(".", &info) != 0) return false;
    if (info.st_dev != space.cwd.device || info.st_ino != space.cwd.inode) {
        errno = ESTALE;
        return false;
    }
    return true;
}

// The child's own mount namespace, in which each of `covered` gets an empty tmpfs. Made
// after the child entered its working directory, which the kernel then moves into the new
// namespace with its root. No mount or unmount reaches the namespace from any other, or
// leaves it (private propagation): a mount the system makes later, above a covered
// directory or at it, never uncovers it. The cost: a file system the system unmounts while
// the child runs stays in use until the child's namespace ends.
bool cover_dirs(const std::vector<CoveredDir>& covered) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const CoveredDir& dir : covered) {
        if (!still_there(dir)) return false;
        if (::mount("tmpfs", dir.path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) return false;
    }
    return true;
}

// Marks the errno a child reports when what failed was its cover (Command::covered), or
// its entering a held namespace (Command::entered).
constexpr int COVER_FAILED = 1 << 24;
constexpr int ENTER_FAILED = 1 << 25;

// The child's side: only calls that are safe after fork in a threaded process. Its
// failure is written to `report` as an errno value, marked with COVER_FAILED when it was
// the cover's.
[[noreturn]] void become_child(const ForkSetup& setup, pid_t parent, int report, const char* path, char* const* argv,
                               char* const* envp) {
    auto fail = [&] {
        const int e = errno;
        (void)::write(report, &e, sizeof e);
        ::_exit(127);
    };
    // Ended with this process however it ends (SIGKILL included); a parent already gone
    // before the flag was set is seen by the parent id.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail();
    if (::getppid() != parent) ::_exit(127);
    for (int stream = 0; stream < 3; ++stream) {
        const int from = setup.streams[stream];
        if (from == NO_CHANGE) continue;
        if (from == TO_NULL) {
            const int fd = ::open("/dev/null", stream == 0 ? O_RDONLY : O_WRONLY);
            if (fd < 0 || (fd != stream && (::dup2(fd, stream) < 0 || ::close(fd) != 0))) fail();
        } else if (from == stream) {
            if (::fcntl(stream, F_SETFD, 0) != 0) fail();
        } else if (::dup2(from, stream) < 0) {
            fail();
        }
    }
    if (setup.passed >= 0 && ::dup2(setup.passed, PASSED_FD) < 0) fail();
    if (setup.entered != nullptr) {
        if (!enter_space(*setup.entered)) {
            errno |= ENTER_FAILED;
            fail();
        }
    } else if (setup.cwd_fd >= 0) {
        if (::fchdir(setup.cwd_fd) != 0) fail();
    } else if (setup.cwd != nullptr && ::chdir(setup.cwd) != 0) {
        fail();
    }
    if (setup.covered != nullptr && !setup.covered->empty() && !cover_dirs(*setup.covered)) {
        errno |= COVER_FAILED;
        fail();
    }
    if (setup.own_group && ::setpgid(0, 0) != 0) fail();
    if (setup.set_nofile && ::setrlimit(RLIMIT_NOFILE, &setup.nofile) != 0) fail();
    // Every other descriptor but the report pipe (closed on exec) goes.
    const unsigned first = setup.passed >= 0 ? PASSED_FD + 1 : 3;
    if (static_cast<unsigned>(report) > first) ::close_range(first, static_cast<unsigned>(report) - 1, 0);
    ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
    // A signal that came to this process's old group before it left it (a terminal's
    // Ctrl-C to the parent's group) waits blocked here, and was never meant for the program:
    // ignoring a signal discards it.
    if (setup.own_group) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &ign, nullptr);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    fail();
    ::_exit(127);
}

// The errno a child wrote to its report pipe before it ended or ran its program: false when
// it wrote none (the pipe closed on exec, or with the child).
bool read_report(int fd, int& error) {
    ssize_t n;
    do {
        n = ::read(fd, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof error);
}

// fork and exec for a child that must not outlive this process. Returns the child's id,
// or the errno of what failed (the fork, or a step of the child before exec).
std::expected<pid_t, int> fork_dying_with_parent(const ForkSetup& setup, const char* path, char* const* argv,
                                                 char* const* envp) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    Fd read_end(report[0]), write_end(report[1]);
    const pid_t parent = ::getpid();
    // No handler of this process may run in the child before it has reset them.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) become_child(setup, parent, write_end.get(), path, argv, envp);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(fork_error);
    write_end = Fd();
    int child_error = 0;
    if (!read_report(read_end.get(), child_error)) return pid;
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(child_error);
}

}  // namespace

// ---- descriptors made ready by others -----------------------------------------------

namespace {

// What poll makes of `fd` right now (0 when nothing is ready).
short poll_events(int fd) {
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 0) == -1 && errno == EINTR) {
    }
    return ready.revents;
}

}  // namespace

bool polls_readable(int fd) { return poll_events(fd) != 0; }

Task<Status> readable(int fd) {
    // How long to pause between looks when no descriptor is left to wait with.
    constexpr std::chrono::milliseconds OUT_OF_DESCRIPTORS_POLL{10};
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        const short events = poll_events(fd);
        if ((events & POLLNVAL) != 0) co_return std::unexpected(system_failure("wait for descriptor", EBADF));
        if (events != 0) co_return Status{};
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return schema_error::fail("cancelled");
        // The stream owns (and closes) a duplicate; the caller keeps the original.
        Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        if (copy.get() < 0) {
            if (errno != EMFILE && errno != ENFILE) co_return std::unexpected(system_failure("wait for descriptor"));
            asio::steady_timer pause(executor, OUT_OF_DESCRIPTORS_POLL);
            co_await pause.async_wait(use_tuple);
            continue;
        }
        // A completed wait is only a reason to look again: the reactor may report a
        // readiness the descriptor does not have (one meant for a descriptor closed
        // meanwhile on another thread, whose slot this one reuses).
        stream_descriptor sd(executor, copy.release());
        auto [ec] = co_await sd.async_wait(stream_descriptor::wait_read, use_tuple);
        if (ec && ec != asio::error::operation_aborted) {
            co_return std::unexpected(schema_error::context_error(ec, "wait for descriptor"));
        }
    }
}

// ---- ExitStatus --------------------------------------------------------------------

std::string ExitStatus::display() const {
    if (code) return "exit status: " + std::to_string(*code);
    if (signal) {
        const char* name = sigabbrev_np(*signal);
        return "signal: " + std::to_string(*signal) + (name ? std::string(" (SIG") + name + ")" : std::string());
    }
    return "unknown status";
}

// ---- PipeReader --------------------------------------------------------------------

struct PipeReader::Impl {
    Fd fd;
    std::optional<stream_descriptor> stream;
    std::string buffer;     // read from the pipe; bytes before `start` are handed out
    std::size_t start = 0;
    bool eof = false;

    std::size_t available() const { return buffer.size() - start; }

    std::string take(std::size_t n, std::size_t skip = 0) {
        std::string out = buffer.substr(start, n);
        start += n + skip;
        if (start == buffer.size()) {
            buffer.clear();
            start = 0;
        }
        return out;
    }

    Task<Status> fill(std::size_t max) {
        if (!stream) stream.emplace(co_await asio::this_coro::executor, fd.release());
        if (start > 0) {  // keep the buffer from growing with what was handed out
            buffer.erase(0, start);
            start = 0;
        }
        const std::size_t old_size = buffer.size();
        buffer.resize(old_size + max);
        auto [ec, n] = co_await stream->async_read_some(asio::buffer(buffer.data() + old_size, max), use_tuple);
        buffer.resize(old_size + n);
        if (ec == asio::error::eof) {
            eof = true;
            co_return Status{};
        }
        if (ec) co_return std::unexpected(schema_error::context_error(ec, "read child output"));
        co_return Status{};
    }
};

PipeReader::PipeReader(int fd) : impl_(std::make_unique<Impl>()) { impl_->fd = Fd(fd); }
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

Task<Result<std::optional<std::string>>> PipeReader::read_line(std::size_t max_line) {
    auto& s = *impl_;
    if (max_line == 0) max_line = 1;
    std::size_t searched = 0;  // bytes after `start` known to hold no line feed
    for (;;) {
        auto nl = s.buffer.find('\n', s.start + searched);
        if (nl != std::string::npos && nl - s.start <= max_line) co_return s.take(nl - s.start, 1);
        if (s.available() >= max_line) co_return s.take(max_line);
        if (s.eof) {
            if (s.available() == 0) co_return std::nullopt;
            co_return s.take(s.available());
        }
        searched = s.available();
        if (auto filled = co_await s.fill(64 * 1024); !filled) co_return std::unexpected(filled.error());
    }
}

Task<Result<std::string>> PipeReader::read_chunk(std::size_t max) {
    auto& s = *impl_;
    if (max == 0) co_return std::string();
    if (s.available() == 0 && !s.eof) {
        if (auto filled = co_await s.fill(max); !filled) co_return std::unexpected(filled.error());
    }
    co_return s.take(std::min(max, s.available()));
}

Task<Result<std::string>> PipeReader::read_to_end() {
    auto& s = *impl_;
    while (!s.eof) {
        if (auto filled = co_await s.fill(64 * 1024); !filled) co_return std::unexpected(filled.error());
    }
    co_return s.take(s.available());
}

// ---- PipeWriter --------------------------------------------------------------------

struct PipeWriter::Impl {
    Fd fd;
    std::optional<stream_descriptor> stream;
};

PipeWriter::PipeWriter(int fd) : impl_(std::make_unique<Impl>()) { impl_->fd = Fd(fd); }
PipeWriter::PipeWriter(PipeWriter&&) noexcept = default;
PipeWriter& PipeWriter::operator=(PipeWriter&&) noexcept = default;
PipeWriter::~PipeWriter() = default;

Task<Status> PipeWriter::write_all(std::string_view bytes) {
    auto& s = *impl_;
    if (!s.stream) {
        if (s.fd.get() < 0) co_return schema_error::fail("write child input: the input is closed");
        s.stream.emplace(co_await asio::this_coro::executor, s.fd.release());
    }
    auto [ec, n] = co_await asio::async_write(*s.stream, asio::buffer(bytes.data(), bytes.size()), use_tuple);
    if (ec) co_return std::unexpected(schema_error::context_error(ec, "write child input"));
    co_return Status{};
}

void PipeWriter::close() {
    if (!impl_) return;
    impl_->stream.reset();
    impl_->fd.reset();
}

// ---- Child -------------------------------------------------------------------------

struct Child::Impl {
    pid_t pid = -1;
    Fd pidfd;
    bool group = false;  // leads a process group of its own
    std::optional<ExitStatus> status;  // set once reaped
    std::optional<PipeWriter> in;
    std::optional<PipeReader> out;
    std::optional<PipeReader> err;

    // Reaps the child if it has ended.
    Result<std::optional<ExitStatus>> poll() {
        if (status) return status;
        int raw = 0;
        pid_t r = ::waitpid(pid, &raw, WNOHANG);
        if (r == 0) return std::nullopt;
        if (r == -1) return std::unexpected(system_failure("wait for child " + std::to_string(pid)));
        status = decode_wait_status(raw);
        pidfd.reset();
        unregister(pid);
        return status;
    }

    // Completes once the child's descriptor reads as ended; fails when the wait does or
    // is cancelled ("wait for child: cancelled").
    Task<Status> ended() {
        auto ready = co_await readable(pidfd.get());
        if (ready) co_return ready;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return wait_cancelled();
        co_return std::unexpected(schema_error::context_error(ready.error(), "wait for child"));
    }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        Child dropped(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Child::~Child() {
    if (!impl_ || impl_->status) return;
    // Not reaped, so its id, and the group's, are still its own.
    if (impl_->group) ::kill(-impl_->pid, SIGKILL);
    pidfd_send_signal(impl_->pidfd.get(), SIGKILL);
    reap_killed(impl_->pid, std::move(impl_->pidfd));
}

pid_t Child::pid() const { return impl_->pid; }

std::optional<PipeWriter> Child::take_stdin() { return std::exchange(impl_->in, std::nullopt); }
std::optional<PipeReader> Child::take_stdout() { return std::exchange(impl_->out, std::nullopt); }
std::optional<PipeReader> Child::take_stderr() { return std::exchange(impl_->err, std::nullopt); }

Task<Result<ExitStatus>> Child::wait() {
    for (;;) {
        auto polled = impl_->poll();
        if (!polled) co_return std::unexpected(polled.error());
        if (*polled) co_return **polled;
        if (auto ended = co_await impl_->ended(); !ended) co_return std::unexpected(std::move(ended.error()));
    }
}

Task<Result<std::optional<ExitStatus>>> Child::wait_for(std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    const auto until = limit < clock::time_point::max() - now ? now + limit : clock::time_point::max();
    for (;;) {
        auto polled = impl_->poll();
        if (!polled || *polled) co_return polled;
        // Not ended is the answer only once the limit has passed.
        const auto left = until - clock::now();
        if (left <= clock::duration::zero()) co_return std::nullopt;
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return wait_cancelled();
        auto first = co_await (impl_->ended() || sleep_for(left));
        if (first.index() == 0 && !std::get<0>(first)) co_return std::unexpected(std::move(std::get<0>(first).error()));
    }
}

Result<std::optional<ExitStatus>> Child::try_wait() { return impl_->poll(); }

Status Child::signal(int signo) {
    if (impl_->status) return {};
    if (impl_->group && signo == SIGKILL) ::kill(-impl_->pid, SIGKILL);
    if (pidfd_send_signal(impl_->pidfd.get(), signo) == -1 && errno != ESRCH) {
        return std::unexpected(system_failure("signal child " + std::to_string(impl_->pid)));
    }
    return {};
}

Status Child::kill() { return signal(SIGKILL); }

Result<Child> start_process(const Command& command) {
    const std::string context = "spawn " + command.program;
    if (command.program.empty()) return std::unexpected(schema_error::context_error("empty program name", context));
    auto path = find_program(command.program, path_value_for(command));
    if (!path) return std::unexpected(schema_error::context_error("not found in PATH", context));

    std::vector<std::string> argv_texts{command.arg0.empty() ? command.program : command.arg0};
    argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
    auto envp_texts = environment_of(command);
    auto argv = pointers(argv_texts);
    auto envp = pointers(envp_texts);

    // The parent's and the child's end of each pipe; the child's ends are closed here
    // once the child has its copies.
    std::array<Fd, 3> parent_end;
    std::array<Fd, 3> child_end;
    const std::array<Stdio, 3> modes{command.in, command.out, command.err};
    const std::array<int, 3> files{command.in_fd, command.out_fd, command.err_fd};
    SpawnSetup setup;
    ForkSetup forked;
    for (int stream = 0; stream < 3; ++stream) {
        switch (modes[stream]) {
            case Stdio::Inherit:
                break;
            case Stdio::File:
                if (files[stream] < 0) {
                    return std::unexpected(schema_error::context_error("no descriptor for a file stream", context));
                }
                posix_spawn_file_actions_adddup2(&setup.actions, files[stream], stream);
                forked.streams[stream] = files[stream];
                break;
            case Stdio::Null:
                posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY,
                                                 0);
                forked.streams[stream] = TO_NULL;
                break;
            case Stdio::Pipe: {
                int fds[2];
                if (::pipe2(fds, O_CLOEXEC) == -1) return std::unexpected(system_failure(context));
                Fd read_end(fds[0]), write_end(fds[1]);
                parent_end[stream] = stream == 0 ? std::move(write_end) : std::move(read_end);
                child_end[stream] = stream == 0 ? std::move(read_end) : std::move(write_end);
                posix_spawn_file_actions_adddup2(&setup.actions, child_end[stream].get(), stream);
                forked.streams[stream] = child_end[stream].get();
                break;
            }
        }
    }
    // After the standard streams, whose sources may be numbered PASSED_FD. The copy is
    // numbered above PASSED_FD, so the dup2 always makes a new descriptor without
    // close-on-exec, whatever number the caller's has.
    Fd passed;
    if (command.pass_fd >= 0) {
        passed = Fd(::fcntl(command.pass_fd, F_DUPFD_CLOEXEC, PASSED_FD + 1));
        if (passed.get() < 0) return std::unexpected(system_failure(context + ": pass descriptor"));
        posix_spawn_file_actions_adddup2(&setup.actions, passed.get(), PASSED_FD);
        forked.passed = passed.get();
    }
    // The copy of the working directory's descriptor is made like the passed one's, and is
    // closed with the others before exec.
    Fd work_dir;
    if (command.cwd_fd >= 0) {
        work_dir = Fd(::fcntl(command.cwd_fd, F_DUPFD_CLOEXEC, PASSED_FD + 1));
        if (work_dir.get() < 0) return std::unexpected(system_failure(context + ": working directory"));
        posix_spawn_file_actions_addfchdir_np(&setup.actions, work_dir.get());
        forked.cwd_fd = work_dir.get();
    } else if (!command.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&setup.actions, command.cwd.c_str());
        forked.cwd = command.cwd.c_str();
    }
    forked.own_group = command.own_group;
    forked.covered = &command.covered;
    if (command.entered) forked.entered = &*command.entered;
    if (command.nofile_soft) {
        if (::getrlimit(RLIMIT_NOFILE, &forked.nofile) != 0) return std::unexpected(system_failure(context + ": limits"));
        forked.nofile.rlim_cur = std::min<rlim_t>(*command.nofile_soft, forked.nofile.rlim_max);
        forked.set_nofile = true;
    }
    // Descriptors opened without O_CLOEXEC by libraries must not leak into the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, passed.get() >= 0 ? PASSED_FD + 1 : 3);

    // The child starts with no blocked signal and every signal at its default action:
    // this process ignores SIGPIPE and handles SIGINT/SIGTERM, none of which is meant
    // for the programs it runs.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (command.own_group) {
        posix_spawnattr_setpgroup(&setup.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attr, flags);

    auto impl = std::make_unique<Child::Impl>();
    {
        // Registered under the same lock as the spawn, so an exit racing with this call
        // either sees the child or happens before it exists.
        std::lock_guard lock(registry_mutex);
        int rc = 0;
        if (command.dies_with_parent || command.nofile_soft || !command.covered.empty() || command.entered) {
            auto pid = fork_dying_with_parent(forked, path->c_str(), argv.data(), envp.data());
            if (pid) impl->pid = *pid;
            rc = pid ? 0 : pid.error();
        } else {
            rc = ::posix_spawn(&impl->pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
        }
        if (rc != 0 && (rc & COVER_FAILED) != 0) {
            return std::unexpected(system_failure(context + ": cover " + command.covered.front().path, rc & ~COVER_FAILED));
        }
        if (rc != 0 && (rc & ENTER_FAILED) != 0) {
            return std::unexpected(system_failure(context + ": enter " + command.entered->cwd.path, rc & ~ENTER_FAILED));
        }
        if (rc != 0) return std::unexpected(system_failure(context, rc));
        if (command.ends_with_runtime) registry().insert(impl->pid);
    }
    impl->group = command.own_group;
    Child child(std::move(impl));
    // The pid stays ours until we reap it, so opening its pidfd now cannot race.
    child.impl_->pidfd = Fd(pidfd_open(child.impl_->pid));
    if (child.impl_->pidfd.get() < 0) {
        int e = errno;
        ::kill(child.impl_->pid, SIGKILL);
        ::waitpid(child.impl_->pid, nullptr, 0);
        unregister(child.impl_->pid);
        child.impl_->status = ExitStatus{};
        return std::unexpected(system_failure(context + ": open pidfd", e));
    }
    if (parent_end[0].get() >= 0) child.impl_->in.emplace(parent_end[0].release());
    if (parent_end[1].get() >= 0) child.impl_->out.emplace(parent_end[1].release());
    if (parent_end[2].get() >= 0) child.impl_->err.emplace(parent_end[2].release());
    return child;
}

std::string CoverRefusal::display() const {
    if (signal != 0) return ExitStatus::killed(signal).display();
    return errno_code(error).message();
}

namespace {

// What a child forked to make `step` and end at once says of it: the errno it failed with,
// the signal that ended it, or none.
template <class Step>
Result<std::optional<CoverRefusal>> try_in_child(const Step& step, const std::string& context) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(system_failure(context));
    Fd read_end(report[0]), write_end(report[1]);
    // No handler of this process may run in the child.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!step()) {
            const int e = errno;
            (void)::write(write_end.get(), &e, sizeof e);
        }
        ::_exit(0);
    }
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(system_failure(context, fork_error));
    write_end = Fd();
    int refused = 0;
    const bool said = read_report(read_end.get(), refused);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) == -1 && errno == EINTR) {
    }
    // A filter that ends a caller of mount(2) ends the child before it can say anything.
    if (WIFSIGNALED(raw)) return std::optional<CoverRefusal>(CoverRefusal{0, WTERMSIG(raw)});
    if (said) return std::optional<CoverRefusal>(CoverRefusal{refused, 0});
    return std::optional<CoverRefusal>();
}

}  // namespace

Result<std::optional<CoverRefusal>> enter_refused(const EnteredSpace& space) {
    return try_in_child([&] { return enter_space(space); }, "try entering a mount namespace");
}

Result<std::optional<CoverRefusal>> cover_refused(const std::vector<CoveredDir>& covered) {
    return try_in_child([&] { return cover_dirs(covered); }, "try a cover");
}

namespace {

// At most this many file systems in one held namespace: their descriptors and the
// namespace's travel in one message.
constexpr std::size_t HELD_AT_MOST = 8;

// The holder's side of hold_mount_namespace: its own namespace, each directory covered,
// and the descriptors of the covers and of the namespace sent over `channel` (or the errno
// of what failed, with none).
[[noreturn]] void hold_covered(const std::vector<CoveredDir>& covered, int channel) {
    int error = 0;
    std::array<int, HELD_AT_MOST + 1> fds{};
    std::size_t count = 0;
    if (!cover_dirs(covered)) error = errno;
    for (std::size_t i = 0; error == 0 && i < covered.size(); ++i) {
        fds[count] = ::open(covered[i].path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fds[count] < 0) error = errno;
        else ++count;
    }
    if (error == 0) {
        fds[count] = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (fds[count] < 0) error = errno;
        else ++count;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (HELD_AT_MOST + 1))] = {};
    iovec payload{&error, sizeof error};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    if (error == 0) {
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
        cmsghdr* rights = CMSG_FIRSTHDR(&message);
        rights->cmsg_level = SOL_SOCKET;
        rights->cmsg_type = SCM_RIGHTS;
        rights->cmsg_len = CMSG_LEN(sizeof(int) * count);
        std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * count);
    }
    (void)::sendmsg(channel, &message, MSG_NOSIGNAL);
    ::_exit(0);
}

}  // namespace

Result<HeldSpace> hold_mount_namespace(const std::vector<CoveredDir>& covered) {
    const std::string context = "hold a mount namespace";
    if (covered.size() > HELD_AT_MOST) return std::unexpected(system_failure(context, E2BIG));
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return std::unexpected(system_failure(context));
    }
    Fd ours(ends[0]), theirs(ends[1]);
    // No handler of this process may run in the child.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t pid = ::fork();
    if (pid == 0) hold_covered(covered, theirs.get());
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) return std::unexpected(system_failure(context, fork_error));
    theirs = Fd();
    int error = 0;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (HELD_AT_MOST + 1))] = {};
    iovec payload{&error, sizeof error};
    msghdr message{};
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
        got = ::recvmsg(ours.get(), &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    const int receive_error = errno;
    int raw = 0;
    while (::waitpid(pid, &raw, 0) == -1 && errno == EINTR) {
    }
    if (got < 0) return std::unexpected(system_failure(context, receive_error));
    std::vector<Fd> received;
    for (cmsghdr* rights = CMSG_FIRSTHDR(&message); rights != nullptr; rights = CMSG_NXTHDR(&message, rights)) {
        if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(rights) + i * sizeof(int), sizeof fd);
            received.emplace_back(fd);
        }
    }
    // A filter that ends a caller of mount(2) ends the child before it can say anything.
    if (WIFSIGNALED(raw)) {
        return std::unexpected(schema_error::context_error(ExitStatus::killed(WTERMSIG(raw)).display(), context));
    }
    if (got != static_cast<ssize_t>(sizeof error)) return std::unexpected(system_failure(context, EPROTO));
    if (error != 0) return std::unexpected(system_failure(context, error));
    if (received.size() != covered.size() + 1 || (message.msg_flags & MSG_CTRUNC) != 0) {
        return std::unexpected(system_failure(context, EPROTO));
    }
    HeldSpace held;
    held.mount_ns = std::move(received.back());
    received.pop_back();
    held.dirs = std::move(received);
    return held;
}

Task<Result<Output>> process_output(Command command) {
    using namespace asio::experimental::awaitable_operators;
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    auto child = start_process(command);
    if (!child) co_return std::unexpected(child.error());
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    auto [out_text, err_text] = co_await (out->read_to_end() && err->read_to_end());
    if (!out_text) co_return std::unexpected(out_text.error());
    if (!err_text) co_return std::unexpected(err_text.error());
    auto status = co_await child->wait();
    if (!status) co_return std::unexpected(status.error());
    co_return Output{*status, std::move(*out_text), std::move(*err_text)};
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_value) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
    while (true) {
        auto colon = path_value.find(':');
        auto entry = path_value.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(entry) / name;
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        if (colon == std::string_view::npos) return std::nullopt;
        path_value.remove_prefix(colon + 1);
    }
}

void LineTail::push(std::string line) {
    if (max_lines_ == 0) return;
    if (lines_.size() == max_lines_) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::string LineTail::joined() const {
    std::string out;
    for (const auto& line : lines_) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

namespace internal {

void kill_registered_children() noexcept {
    std::lock_guard lock(registry_mutex);
    for (pid_t pid : registry()) ::kill(pid, SIGKILL);
}

void kill_and_reap_registered_children() {
    std::set<pid_t> pids;
    {
        std::lock_guard lock(registry_mutex);
        pids.swap(registry());
    }
    for (pid_t pid : pids) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
    }
}

}  // namespace internal
}  // namespace morvane::runtime
