#pragma once
// Child processes of the builder: an explicit program path, an explicit environment,
// chosen standard streams (a log file descriptor among them), and a handle that kills
// (SIGKILL) and collects its child when it is dropped, so that no builder child outlives
// the daemon's handle for it. A child gets no descriptor of the daemon's but its three
// standard streams (and its program, see Command::program_fd). Waiting with a deadline
// reads an injected clock.

#include <csignal>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <vector>

#include "host_core/builder/clock.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::builder {

using runtime::Task;

// An ordered list of environment variables, applied in order (a later entry of the same
// name wins).
using EnvList = std::vector<std::pair<std::string, std::string>>;

// The variable that carries the control plane's API key. No child gets it.
inline constexpr std::string_view API_KEY_VARIABLE = "MORVANE_API_KEY";

// An owned file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up the descriptor without closing it.
    int release() { return std::exchange(fd_, -1); }
    // A second descriptor for the same open file (close-on-exec).
    std::expected<UniqueFd, std::error_code> duplicate() const;

private:
    int fd_ = -1;
};

// How a child ended: the raw wait status.
struct ExitStatus {
    int raw = 0;

    bool success() const;
    // "exit status: 1", "signal: 9 (SIGKILL)".
    std::string text() const;
};

// One standard stream of a child.
struct Stdio {
    enum class Kind { Null, Inherit, Fd, Capture };
    Kind kind = Kind::Null;
    int fd = -1;  // for Kind::Fd; the caller keeps it open until the spawn returned

    static Stdio null() { return {Kind::Null, -1}; }
    static Stdio inherit() { return {Kind::Inherit, -1}; }
    static Stdio file(const UniqueFd& fd) { return {Kind::Fd, fd.get()}; }
    static Stdio capture() { return {Kind::Capture, -1}; }
};

struct Command {
    std::filesystem::path program;  // a path; runtime::find_program finds bare names
    std::vector<std::string> args;
    // Exactly these variables. Absent: the daemon's environment without the API key.
    std::optional<EnvList> env;
    std::optional<std::filesystem::path> cwd;
    Stdio in = Stdio::null();
    Stdio out = Stdio::null();
    Stdio err = Stdio::null();  // Capture is supported for `out` only
    // When set, the program that runs is this open file, whatever `program` (which still
    // names it to the child as its argv[0]) names by then. The child keeps it open as
    // PROGRAM_FD, where the interpreter of a script reads the script from.
    int program_fd = -1;
    // The child leads a process group of its own, and what it started that is still in
    // that group is killed with it (SIGKILL, or its handle dropped).
    bool own_group = false;
};

// The descriptor number the child has `Command::program_fd` under.
inline constexpr int PROGRAM_FD = 3;

class Child {
public:
    static std::expected<Child, std::error_code> spawn(const Command& command);

    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // The process id while the child has not been collected.
    std::optional<pid_t> pid() const;
    // Exit status when the child has ended, without blocking.
    std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
    std::error_code kill(int signal = SIGKILL);
    // Waits for the child to end. With a deadline, gives absent once `clock` reaches it.
    Task<std::expected<ExitStatus, std::error_code>> wait();
    Task<std::expected<std::optional<ExitStatus>, std::error_code>> wait_until(const Clock& clock, Instant deadline);
    // Standard output captured so far; `drain_output` reads what is ready and tells
    // whether the child closed its end.
    bool drain_output();
    const std::string& output() const { return output_; }

private:
    Child() = default;
    void release();

    pid_t pid_ = -1;
    bool group_ = false;
    std::optional<ExitStatus> status_;
    UniqueFd output_fd_;
    bool output_closed_ = true;
    std::string output_;
};

// The daemon's own PATH (empty when unset).
std::string daemon_path();

// The daemon's environment without the API key, for the few children that inherit it.
EnvList inherited_env();

}  // namespace morvane::host_core::builder
