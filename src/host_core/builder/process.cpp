/*
 * Wraps the runtime's child handle with a remembered exit status, polling waits and a captured
 * output pipe. start_child builds the pipe, launches the program and hands the reading end to the
 * Child, whose owner then calls drain_output and try_wait in turn. Both waiting coroutines are
 * loops over try_wait, and once a status has been collected, later calls answer from it without
 * asking the runtime again. Descriptors are owned by UniqueFd, which closes them when replaced or
 * dropped.
 */
#include "host_core/builder/process.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/os_error.hpp"

#include "runtime/runtime.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

namespace morvane::host_core::builder {
namespace {

// How often a waiting coroutine looks at its child again.
constexpr std::chrono::milliseconds POLL_INTERVAL{20};

// The wait status the kernel gave, rebuilt from its parts.
ExitStatus raw_status(const runtime::ExitStatus& status) {
    // Follows the layout that the W* macros read: exit code 3 becomes 0x300, and signal 9 with a
    // core dump becomes 0x89.
    if (status.code) return ExitStatus{(*status.code & 0xff) << 8};
    if (status.signal) return ExitStatus{(*status.signal & 0x7f) | (status.core_dumped ? 0x80 : 0)};
    return ExitStatus{};
}

// What a failure of the runtime's says, the system's words where it has them.
std::string cause_of(const schema_error::ErrorInfo& error) {
    if (error.message && !error.message->detail.empty()) return error.message->detail;
    return error.display();
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its dead number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// Both descriptors refer to one open file and share its offset, so writes through one continue
// after those through the other.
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
        // Gives the name without "SIG" ("KILL" for 9), or null for a number it does not know.
        const char* name = ::sigabbrev_np(signal);
        std::string text = name != nullptr ? fmt::format("signal: {} (SIG{})", signal, name)
                                           : fmt::format("signal: {}", signal);
        if (WCOREDUMP(raw)) text += " (core dumped)";
        return text;
    }
    return fmt::format("unrecognised wait status: {}", raw);
}

Child::Child(runtime::Child child, UniqueFd output) : child_(std::move(child)) {
    // Without a pipe the output keeps counting as closed, so drain_output returns true at once and
    // never reads from descriptor -1.
    if (output) {
        output_fd_ = std::move(output);
        output_closed_ = false;
    }
}

std::optional<pid_t> Child::pid() const {
    // Once the child is collected, the system may give its id to another process, so the id is no
    // longer handed out.
    if (status_ || !child_) return std::nullopt;
    return child_->pid();
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
    if (status_) return status_;
    if (!child_) return std::unexpected(std::make_error_code(std::errc::no_child_process));
    auto ended = child_->try_wait();
    if (!ended) return std::unexpected(std::make_error_code(std::errc::io_error));
    if (!*ended) return std::optional<ExitStatus>{};
    // The kernel reports an ended child's status once, so it is kept for later calls and for pid()
    // and kill().
    status_ = raw_status(**ended);
    return status_;
}

std::error_code Child::kill(int signal) {
    // Signalling a collected child counts as done: nothing is sent, because the id may have a new
    // owner.
    if (status_) return {};
    if (!child_) return std::make_error_code(std::errc::no_such_process);
    if (auto sent = child_->signal(signal); !sent) return std::make_error_code(std::errc::no_such_process);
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
        // The child is looked at before the clock, so one that has ended is reported even when the
        // deadline has already passed.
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
        // The pipe is empty for now but its writing end is still open, so the caller has to come
        // back later.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // End of file, or a read error that no later read will cure.
        output_closed_ = true;
        output_fd_ = UniqueFd();
        return true;
    }
}

schema_error::Status work_logged(launch::Launch& launch, const std::filesystem::path& dir, const UniqueFd& log,
                                 const UniqueFd& log_copy) {
    auto work_dir = launch::checked_work_dir(dir);
    if (!work_dir) return schema_error::fail(files::describe_fault(work_dir.error(), files::errno_message));
    launch.cwd = std::move(*work_dir);
    launch.in = runtime::Stdio::Null;
    launch.out = runtime::Stdio::File;
    // The launch gets bare descriptor numbers and no ownership: `log` and `log_copy` must stay
    // open until it has been started.
    launch.out_fd = log_copy.get();
    launch.err = runtime::Stdio::File;
    launch.err_fd = log.get();
    return {};
}

schema_error::Result<Child> start_child(launch::Launch launch, bool capture_out) {
    UniqueFd read_end, write_end;
    if (capture_out) {
        int fds[2];
        // Close-on-exec keeps other children from inheriting the writing end, which would hold
        // back the end of file. The reading end alone is made non-blocking below, so drain_output
        // cannot stall while the child's own writes behave as usual.
        if (::pipe2(fds, O_CLOEXEC) != 0) return schema_error::fail(last_error().message());
        read_end = UniqueFd(fds[0]);
        write_end = UniqueFd(fds[1]);
        ::fcntl(read_end.get(), F_SETFL, ::fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
        launch.out = runtime::Stdio::File;
        launch.out_fd = write_end.get();
    }
    auto child = launch::start(launch);
    if (!child) return schema_error::fail(cause_of(child.error()));
    // The daemon's writing end closes on return. If it stayed open, the reader would never see the
    // end of file after the child exits.
    return Child(std::move(*child), std::move(read_end));
}

std::string daemon_path() {
    const char* value = std::getenv("PATH");
    return value != nullptr ? value : "";
}

}  // namespace morvane::host_core::builder
