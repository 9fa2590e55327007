#pragma once
// Child processes of the builder, as the builder keeps them: a handle that kills
// (SIGKILL) and collects its child when it is dropped, so that no builder child outlives
// the daemon's handle for it, waits with a deadline read from an injected clock, and
// collects a captured standard output without waiting. The child itself is started through
// the daemon's one door (host_core/launch), which is where its program, environment and
// working directory are checked.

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
#include "host_core/launch/launch.hpp"
#include "runtime/child.hpp"
#include "runtime/task.hpp"

namespace morvane::host_core::builder {

using runtime::Task;

// An ordered list of environment variables, applied in order (a later entry of the same
// name wins).
using EnvList = std::vector<std::pair<std::string, std::string>>;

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

class Child {
public:
    // A child started through launch::start; `output` is the reading end of the pipe its
    // standard output goes to, when it is captured.
    explicit Child(runtime::Child child, UniqueFd output = {});

    Child(Child&& other) noexcept = default;
    Child& operator=(Child&& other) noexcept = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() = default;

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
    std::optional<runtime::Child> child_;
    std::optional<ExitStatus> status_;
    UniqueFd output_fd_;
    bool output_closed_ = true;
    std::string output_;
};

// Sets `launch` to work in `dir`, checked as launch::checked_work_dir checks it, with its
// standard input empty and its output and errors going to `log` (standard output through
// `log_copy`, a second descriptor of it). Fails with the refusal of `dir`.
schema_error::Status work_logged(launch::Launch& launch, const std::filesystem::path& dir, const UniqueFd& log,
                                 const UniqueFd& log_copy);

// Starts `launch` (launch::start); with `capture_out`, its standard output goes to a pipe
// that the Child collects. A failure is the system's words alone.
schema_error::Result<Child> start_child(launch::Launch launch, bool capture_out = false);

// The daemon's own PATH (empty when unset).
std::string daemon_path();

}  // namespace morvane::host_core::builder
