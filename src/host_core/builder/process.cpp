#include "host_core/builder/process.hpp"
#include "host_core/os_error.hpp"

#include "runtime/runtime.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane::host_core::builder {
namespace {

// How often a waiting coroutine looks at its child again.
constexpr std::chrono::milliseconds POLL_INTERVAL{20};

class SpawnActions {
public:
    SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

int add_stream(posix_spawn_file_actions_t* actions, const Stdio& stdio, int target, int pipe_write_end) {
    switch (stdio.kind) {
        case Stdio::Kind::Inherit: return 0;
        case Stdio::Kind::Null:
            return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                                      0);
        case Stdio::Kind::Fd: return ::posix_spawn_file_actions_adddup2(actions, stdio.fd, target);
        case Stdio::Kind::Capture: return ::posix_spawn_file_actions_adddup2(actions, pipe_write_end, target);
    }
    return EINVAL;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<UniqueFd, std::error_code> UniqueFd::duplicate() const {
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(last_error());
    return UniqueFd(copy);
}

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::string ExitStatus::text() const {
    if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
        const int signal = WTERMSIG(raw);
        const char* name = ::sigabbrev_np(signal);
        std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", signal, name)
                                           : fmt::format("signal: {}", signal);
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unrecognised wait status: {}", raw);
}

std::expected<Child, std::error_code> Child::spawn(const Command& command) {
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::absolute(command.program, ec);
    if (ec) return std::unexpected(ec);

    std::vector<std::string> argv_text;
    argv_text.push_back(command.program.string());
    argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const EnvList env = command.env ? *command.env : inherited_env();
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) {
        // A later entry of the same name replaces an earlier one, as with repeated sets.
        std::erase_if(env_text, [&](const std::string& entry) {
            return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
        });
        env_text.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    UniqueFd read_end, write_end;
    if (command.out.kind == Stdio::Kind::Capture) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
        ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
    }

    SpawnActions actions;
    int rc = add_stream(actions.get(), command.in, 0, -1);
    if (rc == 0) rc = add_stream(actions.get(), command.out, 1, write_end.get());
    if (rc == 0 && command.err.kind != Stdio::Kind::Capture) rc = add_stream(actions.get(), command.err, 2, -1);
    // The kernel runs what the descriptor holds. Its copy is numbered above PROGRAM_FD, so
    // the last dup2 always makes a new descriptor without close-on-exec, which a script's
    // interpreter needs to open it again; a copy that kept close-on-exec would do for a
    // compiled program only.
    UniqueFd program_copy;
    std::filesystem::path exec_path = program;
    if (rc == 0 && command.program_fd >= 0) {
        program_copy = UniqueFd(::fcntl(command.program_fd, F_DUPFD_CLOEXEC, PROGRAM_FD + 1));
        if (!program_copy) return std::unexpected(last_error());
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), program_copy.get(), PROGRAM_FD);
        exec_path = fmt::format("/proc/self/fd/{}", PROGRAM_FD);
    }
    if (rc == 0 && command.cwd) rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());
    // The child gets its three streams and its program, nothing else of the daemon's: a
    // descriptor opened without close-on-exec (by a library, or by the daemon between
    // another spawn's open and its fcntl) would hand it a socket, a lock or a private file.
    if (rc == 0) {
        rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), command.program_fd >= 0 ? PROGRAM_FD + 1 : 3);
    }
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

    // The child starts with every signal at its default and none blocked, whatever the
    // daemon's own handlers and mask are.
    SpawnAttributes attributes;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    ::posix_spawnattr_setsigmask(attributes.get(), &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (command.own_group) {
        ::posix_spawnattr_setpgroup(attributes.get(), 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    ::posix_spawnattr_setflags(attributes.get(), flags);

    pid_t pid = -1;
    rc = ::posix_spawn(&pid, exec_path.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));

    Child child;
    child.pid_ = pid;
    child.group_ = command.own_group;
    if (read_end) {
        child.output_fd_ = std::move(read_end);
        child.output_closed_ = false;
    }
    return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      group_(other.group_),
      status_(std::move(other.status_)),
      output_fd_(std::move(other.output_fd_)),
      output_closed_(std::exchange(other.output_closed_, true)),
      output_(std::move(other.output_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        group_ = other.group_;
        status_ = std::move(other.status_);
        output_fd_ = std::move(other.output_fd_);
        output_closed_ = std::exchange(other.output_closed_, true);
        output_ = std::move(other.output_);
    }
    return *this;
}

Child::~Child() { release(); }

void Child::release() {
    if (pid_ < 0) return;
    // Not collected, so its id, and its group's, are still its own.
    if (group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::optional<pid_t> Child::pid() const {
    if (pid_ < 0) return std::nullopt;
    return pid_;
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
    if (status_) return status_;
    if (pid_ < 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    int raw = 0;
    pid_t result;
    do {
        result = ::waitpid(pid_, &raw, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result < 0) return std::unexpected(last_error());
    if (result == 0) return std::optional<ExitStatus>{};
    pid_ = -1;
    status_ = ExitStatus{raw};
    return status_;
}

std::error_code Child::kill(int signal) {
    if (status_) return {};
    if (pid_ < 0) return std::make_error_code(std::errc::no_such_process);
    if (group_ && signal == SIGKILL) ::kill(-pid_, SIGKILL);
    if (::kill(pid_, signal) != 0) return last_error();
    return {};
}

Task<std::expected<ExitStatus, std::error_code>> Child::wait() {
    while (true) {
        auto status = try_wait();
        if (!status) co_return std::unexpected(status.error());
        if (*status) co_return **status;
        co_await runtime::sleep_for(POLL_INTERVAL);
    }
}

Task<std::expected<std::optional<ExitStatus>, std::error_code>> Child::wait_until(const Clock& clock,
                                                                                   Instant deadline) {
    while (true) {
        auto status = try_wait();
        if (!status) co_return std::unexpected(status.error());
        if (*status) co_return *status;
        if (clock.now() >= deadline) co_return std::optional<ExitStatus>{};
        co_await runtime::sleep_for(POLL_INTERVAL);
    }
}

bool Child::drain_output() {
    if (output_closed_) return true;
    char buffer[4096];
    while (true) {
        const ssize_t n = ::read(output_fd_.get(), buffer, sizeof buffer);
        if (n > 0) {
            output_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // End of file, or a read error that no later read will cure.
        output_closed_ = true;
        output_fd_ = UniqueFd();
        return true;
    }
}

std::string daemon_path() {
    const char* value = std::getenv("PATH");
    return value != nullptr ? value : "";
}

EnvList inherited_env() {
    EnvList env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        const auto name = text.substr(0, equals);
        if (name == API_KEY_VARIABLE) continue;
        env.emplace_back(std::string(name), std::string(text.substr(equals + 1)));
    }
    return env;
}

}  // namespace morvane::host_core::builder
