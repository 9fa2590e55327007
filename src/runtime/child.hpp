#pragma once
// Child processes owned by a handle: dropping the handle kills (SIGKILL) and reaps the
// child. Every live child is also in a process-wide registry so that every way out of
// the process (exit_process, the end of block_on) ends it.
//
//   runtime::Command cmd("git", {"fetch", "--quiet"});
//   cmd.env = {{"PATH", path}, {"HOME", home}};
//   cmd.cwd = repo;
//   cmd.err = runtime::Stdio::Pipe;
//   auto child = runtime::start_process(cmd);               // Result<Child>
//   auto err = child->take_stderr();
//   runtime::LineTail tail(20);
//   while (auto line = co_await err->read_line()) { if (!*line) break; tail.push(**line); }
//   auto status = co_await child->wait();                  // Result<ExitStatus>
//
// The environment is explicit: the child sees exactly `env` unless `inherit_env` asks
// for this process's environment as the starting point. Descriptors other than the
// three standard streams are never passed on, except the one `Command::pass_fd` names.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/fd.hpp"
#include "runtime/task.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::runtime {

// What a standard stream of the child is connected to.
enum class Stdio {
    Null,     // /dev/null
    Inherit,  // this process's own stream
    Pipe,     // a pipe whose other end the Child handle offers (take_stdin/stdout/stderr)
    File,     // an open descriptor of this process (Command::in_fd, out_fd, err_fd), such as a log
};

// A directory a child sees covered by a file system of its own (Command::covered).
struct CoveredDir {
    std::string path;  // absolute, without links
    dev_t device = 0;
    ino_t inode = 0;
};

// A mount namespace a child runs in (Command::entered) and its working directory there.
struct EnteredSpace {
    int mount_ns = -1;  // hold_mount_namespace's descriptor, kept open by the caller until the start returns
    // The working directory, by its path in the namespace: it must lead there to the directory
    // `device` and `inode` name when the child enters it (else the start fails with ESTALE).
    CoveredDir cwd;
};

struct Command {
    Command() = default;
    explicit Command(std::string program, std::vector<std::string> args = {})
        : program(std::move(program)), args(std::move(args)) {}

    std::string program;            // a path, or a bare name looked up in PATH (find_program)
    std::vector<std::string> args;  // the arguments after the program name
    std::string arg0;               // the name the child is given as its argv[0]; empty: `program`
    std::vector<std::pair<std::string, std::string>> env;  // the child's environment
    bool inherit_env = false;       // start from this process's environment; `env` overrides
    std::filesystem::path cwd;      // working directory; empty keeps this process's
    int cwd_fd = -1;                // an open directory to work in instead of `cwd` (fchdir)
    Stdio in = Stdio::Null;
    Stdio out = Stdio::Null;
    Stdio err = Stdio::Null;
    // The descriptors for Stdio::File; the caller keeps them open until spawn returns.
    // The child gets its own copy; one descriptor may serve several streams.
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
    // A descriptor of this process that the child gets as its descriptor PASSED_FD, for
    // example an open directory it is to work in (named to it as "/proc/self/fd/3");
    // -1 passes none. The caller keeps it open until spawn returns.
    int pass_fd = -1;
    // The child leads a process group of its own, and everything it started that is still
    // in that group is killed with it: by a kill, or when its handle is dropped.
    bool own_group = false;
    // The child is killed when this process ends, also by SIGKILL (the kernel's
    // parent-death signal, set between fork and exec). The signal follows the thread that
    // spawned the child: spawn it from a thread that lives as long as the process, such
    // as a worker of the runtime.
    bool dies_with_parent = false;
    // The child is ended with the others when the runtime ends (block_on returns, or the
    // process exits through exit_process). A test's peer that outlives one runtime, to serve
    // the next, is started with false and ended by its handle alone.
    bool ends_with_runtime = true;
    // The soft limit of open descriptors (RLIMIT_NOFILE) the child starts with, set between
    // fork and exec (so with dies_with_parent only); absent: this process's.
    std::optional<unsigned long> nofile_soft;
    // Directories the child, and all it starts, sees covered by an empty file system in
    // memory of its own (tmpfs, mode 0700): mounted in a mount namespace of the child's,
    // which nothing else shares, so no other process reaches what is written there by any
    // name, and it goes when the last process of the namespace ends. Each is named by its
    // path, which must still lead to the directory `device` and `inode` name when the child
    // mounts on it (else the start fails with ESTALE). Needs CAP_SYS_ADMIN.
    std::vector<CoveredDir> covered;
    // A mount namespace the child enters before anything else of its set-up, in place of
    // `cwd` and `cwd_fd`; `covered` is then made in a copy of it. Needs CAP_SYS_ADMIN and
    // CAP_SYS_CHROOT.
    std::optional<EnteredSpace> entered;
};

// The number `Command::pass_fd` has in the child.
inline constexpr int PASSED_FD = 3;

struct ExitStatus {
    std::optional<int> code;    // set when the child exited
    std::optional<int> signal;  // set when a signal ended it

    static ExitStatus exited(int code) { return ExitStatus{code, std::nullopt}; }
    static ExitStatus killed(int signal) { return ExitStatus{std::nullopt, signal}; }

    bool core_dumped = false;   // the signal left a core file

    bool success() const { return code == 0; }
    // "exit status: 3" or "signal: 9 (SIGKILL)".
    std::string display() const;
    bool operator==(const ExitStatus& other) const { return code == other.code && signal == other.signal; }
};

// The reading end of a pipe from the child. One task reads at a time.
class PipeReader {
public:
    explicit PipeReader(int fd);
    PipeReader(PipeReader&&) noexcept;
    PipeReader& operator=(PipeReader&&) noexcept;
    ~PipeReader();

    // The next line without its line feed (a last line without one counts too); nullopt
    // at the end of the stream. A line longer than `max_line` bytes comes in pieces of
    // `max_line` bytes, so memory stays bounded whatever the child writes.
    Task<Result<std::optional<std::string>>> read_line(std::size_t max_line = 64 * 1024);
    // Whatever is available, at most `max` bytes, waiting for at least one; an empty
    // text at the end of the stream.
    Task<Result<std::string>> read_chunk(std::size_t max = 64 * 1024);
    // Everything up to the end of the stream.
    Task<Result<std::string>> read_to_end();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The writing end of a pipe to the child's standard input.
class PipeWriter {
public:
    explicit PipeWriter(int fd);
    PipeWriter(PipeWriter&&) noexcept;
    PipeWriter& operator=(PipeWriter&&) noexcept;
    ~PipeWriter();

    // Writes all of `bytes` (which must stay alive until this completes).
    Task<Status> write_all(std::string_view bytes);
    // Ends the child's input (also done by dropping the writer).
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One task at a time uses a Child (wait, signal, take the pipes); the pipes, once
// taken, may go to other tasks.
class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    // Kills the child with SIGKILL unless it has been reaped, and reaps it: the child
    // has ended when this returns, unless it is stuck in the kernel for over a second;
    // such a child is then reaped in the background while the runtime runs.
    ~Child();

    pid_t pid() const;

    // The parent's ends of the pipes asked for with Stdio::Pipe; each can be taken once.
    std::optional<PipeWriter> take_stdin();
    std::optional<PipeReader> take_stdout();
    std::optional<PipeReader> take_stderr();

    // Waits for the child to end and reaps it; later calls return the same status.
    Task<Result<ExitStatus>> wait();
    // As wait(), but gives up after `limit` and returns nullopt; the child keeps running.
    Task<Result<std::optional<ExitStatus>>> wait_for(std::chrono::steady_clock::duration limit);
    // The status when the child has ended (reaping it), nullopt while it runs.
    Result<std::optional<ExitStatus>> try_wait();

    // Sends `signo` to the child (and, for SIGKILL, to its group when it leads one);
    // nothing happens once it has been reaped.
    Status signal(int signo);
    Status kill();

private:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    friend Result<Child> start_process(const Command& command);
    std::unique_ptr<Impl> impl_;
};

// Completes once `fd` (a process descriptor, or the reading end of a pipe) polls
// readable, hung up or in error. A wakeup the descriptor does not bear out is waited
// through, so completing means the descriptor is ready; with no descriptor left to wait
// with, it is looked at every few milliseconds. Fails when the wait fails and when
// cancelled ("cancelled"). `fd` stays the caller's.
Task<Status> readable(int fd);
// Whether `fd` polls readable, hung up or in error right now.
bool polls_readable(int fd);

// Starts `command`. Failures (program not found, not executable, a bad working
// directory) are values with the context "spawn <program>". This is the mechanism under
// the daemon's one door for child processes (host_core/launch), which alone calls it.
Result<Child> start_process(const Command& command);

// How the system refused a child a cover (cover_refused).
struct CoverRefusal {
    int error = 0;   // the errno of the step refused (EPERM without CAP_SYS_ADMIN, say), or 0
    int signal = 0;  // the signal that ended the child instead (SIGSYS of a seccomp filter), or 0
    // The system's words for it: "Operation not permitted", "signal: 31 (SIGSYS)".
    std::string display() const;
};

// Whether this process may give a child the directories `covered` as Command::covered
// does: a child is forked that makes the cover and ends at once, running nothing. Gives
// how it was refused, or none when the cover was made; fails when no child could be made.
Result<std::optional<CoverRefusal>> cover_refused(const std::vector<CoveredDir>& covered);

// Whether this process may start a child in `space` as Command::entered does: a child is
// forked that enters it and ends at once, running nothing (entering a namespace needs
// CAP_SYS_CHROOT beside CAP_SYS_ADMIN). As cover_refused answers.
Result<std::optional<CoverRefusal>> enter_refused(const EnteredSpace& space);

// A mount namespace no process is in (hold_mount_namespace's), and the file systems it
// shows.
struct HeldSpace {
    Fd mount_ns;           // for children to enter (Command::entered)
    std::vector<Fd> dirs;  // the top directory of each file system, in the order asked for
};

// A mount namespace no process is in, held by its descriptor: a copy of this process's,
// its propagation private, in which each of `covered` is covered by an empty file system
// in memory, as Command::covered's are. What a child entering it (Command::entered)
// writes there, the holder of the directory's descriptor reads, and the other way round;
// no other process reaches it by any name, and it goes when the last descriptor and the
// last child of the namespace go. Made in a child forked for it that runs nothing. Fails
// with "hold a mount namespace" and the system's error (ESTALE for a directory that is no
// longer the one named).
Result<HeldSpace> hold_mount_namespace(const std::vector<CoveredDir>& covered);

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
};

// Runs `command` to its end with standard output and standard error piped and
// collected in full (standard input as the command says).
Task<Result<Output>> process_output(Command command);

// Where a bare program name is found along a PATH value: the first entry holding an
// executable regular file of that name. Empty and relative entries are skipped, so the
// working directory is never searched. A name containing a slash is returned as it is.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path_value);

// The last lines of an output, for messages about a child that printed more than is
// worth keeping.
class LineTail {
public:
    explicit LineTail(std::size_t max_lines) : max_lines_(max_lines) {}
    void push(std::string line);
    const std::deque<std::string>& lines() const { return lines_; }
    // The kept lines joined with line feeds.
    std::string joined() const;

private:
    std::size_t max_lines_;
    std::deque<std::string> lines_;
};

}  // namespace morvane::runtime
