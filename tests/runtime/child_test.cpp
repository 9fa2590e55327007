/*
 * Starts real system programs through start_process and process_output and checks how they end,
 * what they are given and what comes back over their streams. Coroutines run under block_on and
 * hand their findings back as values, because the fatal ASSERT macros use a plain return, which a
 * coroutine does not allow. Tests in which the process itself must die or run out of descriptors
 * are death tests; two of them tell the surviving process the child's pid through a file. The last
 * two tests are about cover_refused, tried in forked processes, and find_program, tried on a small
 * directory tree.
 */
#include "runtime/child.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"

namespace morvane::runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fixed here, so the programs found do not depend on the PATH the tests themselves run with.
const std::pair<std::string, std::string> SYSTEM_PATH{"PATH", "/usr/bin:/bin"};

// A command that finds its program along the system PATH and sees only that variable.
Command on_path(std::string program, std::vector<std::string> args = {}) {
    Command c(std::move(program), std::move(args));
    c.env = {SYSTEM_PATH};
    return c;
}

// The whole script is a single argument after -c, so it reaches the shell without another layer of
// quoting.
Command shell(std::string script) { return on_path("/bin/sh", {"-c", std::move(script)}); }

// Takes the command by value and returns the edited copy, so a case table can hold a changed
// command as one expression.
template <class Edit>
Command with(Command c, Edit&& edit) {
    edit(c);
    return c;
}

// True once `pid` no longer exists (killed and reaped), polling for up to two seconds.
bool gone_within_two_seconds(pid_t pid) {
    // 400 tries of 5 ms make the two seconds. Signal 0 only probes: a killed child that has not
    // been reaped still answers, so ESRCH shows both that it ended and that it was reaped.
    for (int i = 0; i < 400; ++i) {
        if (::kill(pid, 0) == -1 && errno == ESRCH) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// How the process whose id a death test wrote to `pid_file` ended (this process being
// its subreaper), when it has within two seconds. The file is removed.
std::optional<int> reaped_within_two_seconds(const fs::path& pid_file) {
    // Stays 0 when the file is missing or empty, and the check below then gives up. A pid of 0 or
    // less must not reach waitpid, which would take it to mean a process group or any child.
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    fs::remove(pid_file);
    if (pid <= 0) return std::nullopt;
    int status = 0;
    for (int i = 0; i < 400; ++i) {
        // With WNOHANG this returns 0 while the process runs, and -1 as long as it has not yet
        // become a child of this one; both simply lead to another try.
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// A fresh directory for one test, removed with everything in it when the object goes out of scope.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X's in place and returns a pointer into the same buffer, so the
        // pattern has to be a writable string that lives until path_ has taken its copy.
        std::string pattern = (fs::temp_directory_path() / "morvane-runtime-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(Child, DroppingTheHandleKillsAndReapsTheChild) {
    auto pid = block_on([]() -> Task<pid_t> {
        auto child = start_process(on_path("sleep", {"30"}));
        EXPECT_TRUE(child.has_value()) << child.error().display();
        // -1 stops the test at the ASSERT_GT below. It must not go on to kill, where -1 addresses
        // every process the caller may signal.
        if (!child) co_return -1;
        pid_t pid = child->pid();
        EXPECT_EQ(::kill(pid, 0), 0);
        { auto dropped = std::move(*child); }
        // Gone as the handle is: killed, ended and reaped, with nothing left to wait for.
        errno = 0;
        // ECHILD means that this process has no such child any more, not even an ended one waiting
        // to be reaped. errno is cleared beforehand so that the value checked comes from this
        // call.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        EXPECT_EQ(::kill(pid, 0), -1);
        co_return pid;
    }());
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone_within_two_seconds(pid));
}

TEST(Child, ChildOfATaskDroppedAtTeardownIsKilled) {
    // Written by the spawned task through two references. It lives in the test body, so it
    // outlasts both tasks and can still be read after block_on has returned.
    pid_t pid = -1;
    block_on([](pid_t& pid) -> Task<void> {
        // The pid is a parameter and not a capture: a coroutine keeps its parameters in its own
        // frame, while captures stay in the lambda object, a temporary that is gone once this
        // statement ends.
        spawn([](pid_t& pid) -> Task<void> {
            auto child = start_process(Command("/bin/sleep", {"30"}));
            if (!child) co_return;
            pid = child->pid();
            // Keeps the handle alive far longer than the test. The outer task returns as soon as
            // the pid is known, so the child can only end early because this task is dropped.
            co_await sleep_for(std::chrono::hours(1));
        }(pid));
        while (pid == -1) co_await sleep_for(1ms);
    }(pid));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone_within_two_seconds(pid));
}

TEST(ChildDeathTest, ExitProcessKillsRegisteredChildren) {
    // In this style the program is executed anew and runs this test from its top down to
    // EXPECT_EXIT, so the lines before that run in both processes.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Orphans of the dying test process come to this process, which can then see how
    // they ended.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The death test runs in a fresh copy of this program, whose parent is this process.
    auto pid_file_of = [](pid_t test_process) {
        return fs::temp_directory_path() / ("morvane-runtime-exit-" + std::to_string(test_process));
    };
    // getpid here and getppid inside the death test name the same process, so both sides arrive at
    // the same file name.
    const fs::path pid_file = pid_file_of(::getpid());
    EXPECT_EXIT(block_on([](fs::path pid_file) -> Task<void> {
                    auto child = start_process(Command("/bin/sleep", {"30"}));
                    std::ofstream(pid_file) << child->pid();
                    // Reached while the handle is still in scope, so the child's end has to come
                    // from exit_process and not from the handle being dropped at the closing
                    // brace.
                    exit_process(3);
                }(pid_file_of(::getppid()))),
                testing::ExitedWithCode(3), "");
    const auto status = reaped_within_two_seconds(pid_file);
    ASSERT_TRUE(status.has_value());
    // Left alone, sleep would exit with status 0 after 30 seconds; only a kill gives this status.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(Child, ReportsHowTheChildEnded) {
    struct Case {
        const char* script;
        ExitStatus expected;
        const char* display;
        bool success;
    };
    // $$ is the shell's own pid, so the last two scripts make the started process itself end by a
    // signal. That has to come back as killed(15) or killed(9), not as the 143 or 137 a shell
    // would report for it.
    const Case cases[] = {
        {"exit 0", ExitStatus::exited(0), "exit status: 0", true},
        {"exit 3", ExitStatus::exited(3), "exit status: 3", false},
        {"kill -TERM $$", ExitStatus::killed(SIGTERM), "signal: 15 (SIGTERM)", false},
        {"kill -KILL $$", ExitStatus::killed(SIGKILL), "signal: 9 (SIGKILL)", false},
    };
    for (const auto& c : cases) {
        auto status = block_on([](std::string script) -> Task<Result<ExitStatus>> {
            auto child = start_process(shell(script));
            // A failed start takes the same way out as a failed wait, so one check after block_on
            // catches both.
            if (!child) co_return std::unexpected(child.error());
            co_return co_await child->wait();
        }(c.script));
        ASSERT_TRUE(status.has_value()) << c.script;
        EXPECT_EQ(*status, c.expected) << c.script;
        EXPECT_EQ(status->display(), c.display);
        EXPECT_EQ(status->success(), c.success) << c.script;
    }
}

TEST(Child, RunsWithExactlyTheEnvironmentDirectoryAndInputItIsGiven) {
    TempDir dir;
    ::setenv("MORVANE_RUNTIME_TEST_OWN", "from-parent", 1);
    struct Case {
        const char* name;
        Command command;
        std::string expected_out;
    };
    // env prints one line for each variable, so its exact output also shows that nothing else was
    // passed on. cat ends at once with no output because its input is /dev/null. printf repeats
    // its format for each argument: "a b", "$HOME", "*" and "" give "a b|", "$HOME|", "*|" and
    // "|", which shows that nothing was split, expanded or dropped.
    const Case cases[] = {
        {"explicit environment only",
         with(Command("/usr/bin/env"), [](Command& c) { c.env = {{"GIVEN", "yes"}, {"SPACED", "two words"}}; }),
         "GIVEN=yes\nSPACED=two words\n"},
        {"empty environment", Command("/usr/bin/env"), ""},
        {"inherited environment",
         with(shell("echo \"$MORVANE_RUNTIME_TEST_OWN\""), [](Command& c) { c.inherit_env = true; }),
         "from-parent\n"},
        {"inherited environment with an override",
         with(shell("echo \"$MORVANE_RUNTIME_TEST_OWN\""),
              [](Command& c) {
                  c.inherit_env = true;
                  // The variable is now set both in this process and in env, and the child has to
                  // see the value from env.
                  c.env.push_back({"MORVANE_RUNTIME_TEST_OWN", "overridden"});
              }),
         "overridden\n"},
        {"working directory", with(shell("pwd"), [&](Command& c) { c.cwd = dir.path(); }),
         dir.path().string() + "\n"},
        {"input on /dev/null", on_path("cat"), ""},
        {"arguments passed as they are",
         on_path("printf", {"%s|", "a b", "$HOME", "*", ""}),
         "a b|$HOME|*||"},
    };
    // Both ways of starting a child: posix_spawn, and fork and exec for one that dies
    // with this process.
    for (const bool dies_with_parent : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(dies_with_parent ? "dies with its parent" : "spawned");
            // Edited as a copy, because the same table is used again in the second pass.
            auto command = c.command;
            command.dies_with_parent = dies_with_parent;
            // Switched together with dies_with_parent, so the two passes try both settings off and
            // both on, but not one without the other.
            command.own_group = dies_with_parent;
            auto out = block_on(process_output(command));
            ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().display();
            EXPECT_EQ(out->out, c.expected_out) << c.name;
            EXPECT_TRUE(out->status.success()) << c.name << ": " << out->err;
        }
    }
    // On the fork and exec path the program turns out to be missing only after the fork, yet the
    // caller has to get an error and not the exit status of a child.
    auto missing = block_on(process_output(with(Command("/nonexistent/program"), [](Command& c) { c.dies_with_parent = true; })));
    ASSERT_FALSE(missing.has_value());
}

// A child in a process group of its own, which a kill of this process's group does not
// reach, still ends when this process is killed with SIGKILL.
TEST(ChildDeathTest, AChildThatDiesWithItsParentEndsWhenTheParentIsKilled) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto pid_file_of = [](pid_t test_process) {
        return fs::temp_directory_path() / ("morvane-runtime-killed-" + std::to_string(test_process));
    };
    const fs::path pid_file = pid_file_of(::getpid());
    EXPECT_EXIT(block_on([](fs::path pid_file) -> Task<void> {
                    auto command = Command("/bin/sleep", {"30"});
                    // Keeps the child out of reach of a signal sent to the parent's group, so that
                    // its end can be put down to dies_with_parent.
                    command.own_group = true;
                    command.dies_with_parent = true;
                    auto child = start_process(command);
                    // The temporary stream is flushed and closed at the end of this statement. It
                    // has to be, since SIGKILL leaves no later moment at which buffered text could
                    // be written.
                    std::ofstream(pid_file) << child->pid();
                    ::raise(SIGKILL);
                    // Control does not get this far; the statement is what makes the lambda a
                    // coroutine.
                    co_return;
                }(pid_file_of(::getppid()))),
                testing::KilledBySignal(SIGKILL), "");
    const auto status = reaped_within_two_seconds(pid_file);
    // The child would sleep for 30 seconds and is watched for two, so having a status at all
    // already means that it was ended early.
    ASSERT_TRUE(status.has_value()) << "the child outlived its parent";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(Child, DoesNotPassOnOpenDescriptors) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    // Numbers 0 to 2 are the child's own streams and exist there in any case, so only a number
    // from 3 up can show a leak.
    ASSERT_GE(leaky, 3);
    auto out = block_on(process_output(shell("test -e /proc/self/fd/" + std::to_string(leaky) + " && echo leaked || echo closed")));
    ::close(leaky);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "closed\n");
}

TEST(Child, PassesOnTheOneDescriptorItIsAskedTo) {
    TempDir dir;
    std::ofstream(dir.path() / "marker") << "found\n";
    // Close-on-exec is set, so the directory can reach the child only because pass_fd asks for it.
    const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int leaky = ::open("/dev/null", O_RDONLY);  // without O_CLOEXEC, as a library might
    ASSERT_GE(directory, 3);
    ASSERT_GE(leaky, 3);
    // The child reaches the directory through its descriptor, not through its path, which
    // no longer names it.
    fs::rename(dir.path(), dir.path().string() + ".moved");
    // An empty directory takes over the old name, so a child that went by the path would find no
    // marker. It is also what dir removes at the end; the moved one is removed separately below.
    fs::create_directory(dir.path());
    // The script reads descriptor 3 whatever number the directory has in this process, because
    // that is the number under which the child gets pass_fd. The second test looks for leaky under
    // its number here, which an inherited descriptor would keep.
    auto command = shell("cat /proc/self/fd/3/marker; test -e /proc/self/fd/" + std::to_string(leaky) +
                         " && echo leaked || echo closed");
    command.pass_fd = directory;
    auto out = block_on(process_output(command));
    ::close(directory);
    ::close(leaky);
    fs::remove_all(dir.path().string() + ".moved");
    ASSERT_TRUE(out.has_value()) << out.error().display();
    EXPECT_EQ(out->out, "found\nclosed\n") << out->err;
}

TEST(Child, StreamsAHugeOutputKeepingABoundedTail) {
    struct Seen {
        long lines = 0;
        std::string tail;
        ExitStatus status;
    };
    auto seen = block_on([]() -> Task<Result<Seen>> {
        auto cmd = on_path("seq", {"1", "300000"});
        // Asks for a pipe on the child's output, whose reading end take_stdout then hands over.
        cmd.out = Stdio::Pipe;
        auto child = start_process(cmd);
        if (!child) co_return std::unexpected(child.error());
        auto out = child->take_stdout();
        // Holds the last three lines only, so memory stays bounded while 300000 lines pass
        // through.
        LineTail tail(3);
        Seen seen;
        for (;;) {
            auto line = co_await out->read_line();
            if (!line) co_return std::unexpected(line.error());
            // Two layers: the outer one holds an error if the read failed, the inner one is empty
            // at the end of the output. An empty line is still a value and does not end the loop.
            if (!*line) break;
            ++seen.lines;
            tail.push(std::move(**line));
        }
        seen.tail = tail.joined();
        // Waits only after the output has been read to its end. seq writes close to 2 MB, far more
        // than a pipe holds, so a wait before reading would be for a child that is itself stuck
        // writing.
        auto status = co_await child->wait();
        if (!status) co_return std::unexpected(status.error());
        seen.status = *status;
        co_return seen;
    }());
    ASSERT_TRUE(seen.has_value()) << seen.error().display();
    EXPECT_EQ(seen->lines, 300000);
    // joined puts line breaks between the lines and none after the last.
    EXPECT_EQ(seen->tail, "299998\n299999\n300000");
    EXPECT_TRUE(seen->status.success());
}

TEST(Child, LongLinesComeInBoundedPieces) {
    // 150000 'x' without a line break, then "end" on a line of its own.
    auto pieces = block_on([]() -> Task<Result<std::vector<std::size_t>>> {
        // The doubled backslashes are for C++; the shell sees '\0' and '\nend', so tr turns each
        // zero byte into an x and printf writes the line break.
        auto cmd = shell("head -c 150000 /dev/zero | tr '\\0' x; printf '\\nend'");
        cmd.out = Stdio::Pipe;
        auto child = start_process(cmd);
        if (!child) co_return std::unexpected(child.error());
        auto out = child->take_stdout();
        std::vector<std::size_t> sizes;
        for (;;) {
            // No piece is longer than 65536 bytes. The 150000 x's therefore come as 65536, 65536
            // and the remaining 18928, and "end" as a piece of 3 although no line break follows
            // it. The line break before it is counted in no piece.
            auto line = co_await out->read_line(64 * 1024);
            if (!line) co_return std::unexpected(line.error());
            if (!*line) break;
            sizes.push_back((*line)->size());
        }
        co_return sizes;
    }());
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(*pieces, (std::vector<std::size_t>{65536, 65536, 150000 - 2 * 65536, 3}));
}

TEST(Child, ChunksAndInputRoundTrip) {
    auto echoed = block_on([]() -> Task<Result<std::string>> {
        auto child = start_process(with(on_path("cat"), [](Command& c) {
            c.in = Stdio::Pipe;
            c.out = Stdio::Pipe;
        }));
        if (!child) co_return std::unexpected(child.error());
        auto in = child->take_stdin();
        auto out = child->take_stdout();
        std::string big(200000, 'q');  // more than a pipe holds: writing and reading interleave
        std::string collected;
        // Writing has to run beside the reading. If all of big were written first, cat would fill
        // its output pipe, stop reading its input, and both sides would wait for each other. The
        // writer is moved into the task, whereas big is only referred to and stays in the outer
        // frame.
        spawn([](PipeWriter in, const std::string& big) -> Task<void> {
            auto written = co_await in.write_all(big);
            EXPECT_TRUE(written.has_value());
            // cat ends only once its input does. Without this close the loop below would never get
            // the empty chunk it stops at.
            in.close();
        }(std::move(*in), big));
        for (;;) {
            auto chunk = co_await out->read_chunk(4096);
            if (!chunk) co_return std::unexpected(chunk.error());
            // An empty chunk is the end of the output, unlike read_line, which marks it with an
            // empty optional.
            if (chunk->empty()) break;
            EXPECT_LE(chunk->size(), 4096u);
            collected += *chunk;
        }
        auto status = co_await child->wait();
        if (!status || !status->success()) co_return schema_error::fail("cat failed");
        co_return collected == big ? std::string("same") : std::string("different");
    }());
    ASSERT_TRUE(echoed.has_value()) << echoed.error().display();
    EXPECT_EQ(*echoed, "same");
}

TEST(Child, TermThenGraceWithATimeLimitedWait) {
    struct Seen {
        bool still_running_after_limit = false;
        std::optional<ExitStatus> after_term;
        std::chrono::steady_clock::duration took{};
    };
    auto seen = block_on([]() -> Task<Seen> {
        Seen seen;
        auto child = start_process(Command("/bin/sleep", {"30"}));
        if (!child) co_return seen;
        auto first = co_await child->wait_for(30ms);
        // The wait itself succeeded, and the empty optional inside it says that the limit passed
        // before the child ended. The child goes on running and can be waited for again.
        seen.still_running_after_limit = first.has_value() && !first->has_value();
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(child->signal(SIGTERM).has_value());
        // The limit is an upper bound, not a delay: sleep ends on SIGTERM at once, so this has to
        // return long before the five seconds are over. The check on took, below two seconds,
        // holds it to that.
        auto second = co_await child->wait_for(5s);
        seen.took = std::chrono::steady_clock::now() - start;
        // If the wait failed, after_term stays empty and the comparison after block_on fails.
        if (second) seen.after_term = *second;
        // Signalling a reaped child is harmless.
        EXPECT_TRUE(child->kill().has_value());
        co_return seen;
    }());
    EXPECT_TRUE(seen.still_running_after_limit);
    EXPECT_EQ(seen.after_term, ExitStatus::killed(SIGTERM));
    EXPECT_LT(seen.took, 2s);
}

// How a time-limited wait on a child running for `seconds` went in a process left with no
// descriptor to open once the child has started: 0 when it answered as it should, else
// what went wrong, told on standard error. A sanitizer run-time that checks dynamic types
// (UndefinedBehaviorSanitizer when it reports rather than traps) opens a pipe for a type it
// has not met yet, so the two numbers below 3 are left free for it (the wait itself
// only ever takes numbers from 3 up); the runtime's threads share one CPU and have waited
// once before, so that no two such checks run at once while no descriptor is left.
int wait_with_no_descriptor_left(const char* seconds, std::chrono::milliseconds limit,
                                 std::optional<ExitStatus> expected) {
    // The current mask is read first because CPU 0 need not be among those allowed. The new mask
    // applies to the calling thread and is inherited by threads created from it later, which is
    // why it is set before block_on.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    // The search stops at the last valid index, so CPU_SET gets a number within the set in any
    // case.
    int first = 0;
    while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &cpus)) ++first;
    CPU_ZERO(&cpus);
    CPU_SET(first, &cpus);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    return block_on([](const char* seconds, std::chrono::milliseconds limit,
                       std::optional<ExitStatus> expected) -> Task<int> {
        auto child = start_process(Command("/bin/sleep", {seconds}));
        // 1 stands for a preparation that did not work out and comes without a message; 2 to 5 are
        // the later checks, each explained on standard error.
        if (!child) co_return 1;
        // What the runtime opens once for its waits (the reactor's own descriptors) is open
        // before the last descriptor is taken, as in a process that has waited before.
        auto before = co_await child->wait_for(20ms);
        // This wait has to run into its limit. A child that had already ended would leave nothing
        // for the real wait to do.
        if (!before || *before) co_return 1;
        ::close(0);
        ::close(1);
        // Gives the lowest free number from 3 up and is closed again at once; only the number
        // matters. If 3 to 9 are in use it is 10, and with a limit of 10 no number from 10 up may
        // be opened, so from 3 up nothing is left. 0 and 1 were closed just above and stay free.
        const int lowest_free = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
        ::close(lowest_free);
        rlimit limited{};
        ::getrlimit(RLIMIT_NOFILE, &limited);
        // Only the soft limit is lowered. Descriptors already open keep working, among them the
        // ones the wait depends on.
        limited.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &limited);
        // Repeats the same request to prove that the state was reached; otherwise the wait below
        // could pass without having been put to the test.
        if (::fcntl(2, F_DUPFD_CLOEXEC, 3) >= 0 || errno != EMFILE) {
            std::fputs("a descriptor could still be opened\n", stderr);
            co_return 2;
        }
        const auto start = std::chrono::steady_clock::now();
        auto ended = co_await child->wait_for(limit);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!ended) {
            std::fprintf(stderr, "the wait failed: %s\n", ended.error().display().c_str());
            co_return 3;
        }
        // Both sides are optionals: an empty one matches only an empty one, so "still running" and
        // every exit status are told apart in a single comparison.
        if (*ended != expected) {
            std::fprintf(stderr, "answered %s after %lld ms\n", *ended ? (*ended)->display().c_str() : "not ended",
                         static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
            co_return 4;
        }
        // "Still running" is never the answer before the limit has passed.
        if (!expected && took < limit) {
            std::fputs("answered not ended before the limit\n", stderr);
            co_return 5;
        }
        co_return 0;
    }(seconds, limit, expected));
}

TEST(ChildDeathTest, WithNoDescriptorLeftAWaitStillLastsUntilTheEndOrTheLimit) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    struct Case {
        const char* seconds;  // how long the child runs
        std::chrono::milliseconds limit;
        std::optional<ExitStatus> expected;  // nullopt: still running when the limit passed
    };
    // In the first case the child runs 0.3 seconds against a limit of 30, so only its end can
    // bring the answer in good time. In the second it runs 30 seconds against 0.3, so only the
    // limit can.
    const Case cases[] = {
        {"0.3", 30'000ms, ExitStatus::exited(0)},
        {"30", 300ms, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        // In a process of its own, whose descriptors can all be used up.
        EXPECT_EXIT(::_exit(wait_with_no_descriptor_left(c.seconds, c.limit, c.expected)), testing::ExitedWithCode(0),
                    "");
    }
}

TEST(Child, ACancelledWaitFailsAsCancelledRatherThanAnsweringNotEnded) {
    using Ended = Result<std::optional<ExitStatus>>;
    auto seen = block_on([]() -> Task<std::optional<Ended>> {
        // The outer optional stays empty until the completion handler has run; what it then holds
        // is the wait's own answer, be it an error, a status or "not ended".
        std::optional<Ended> seen;
        auto child = start_process(Command("/bin/sleep", {"30"}));
        EXPECT_TRUE(child.has_value());
        if (!child) co_return seen;
        boost::asio::cancellation_signal cancel;
        // Started beside this coroutine instead of being awaited, so that this one stays free to
        // emit the signal. The handler writes to seen by reference, and the slot belongs to
        // cancel; both live in this frame.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, child->wait_for(30s),
                              boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Ended ended) {
                                  seen = std::move(ended);
                              }));
        // Lets the wait get under way, so that the signal meets a wait in progress and not one
        // that has yet to begin.
        co_await sleep_for(20ms);
        EXPECT_FALSE(seen.has_value()) << "ended before it was cancelled";
        cancel.emit(boost::asio::cancellation_type::terminal);
        // Gives up after about five seconds, well before the wait's own limit of 30, so an answer
        // seen here cannot come from that limit.
        for (int i = 0; i < 5000 && !seen; ++i) co_await sleep_for(1ms);
        co_return seen;
    }());
    ASSERT_TRUE(seen.has_value()) << "the cancelled wait went on";
    ASSERT_FALSE(seen->has_value()) << "answered as if its limit had passed";
    EXPECT_EQ(seen->error().display(), "wait for child: cancelled");
}

TEST(Child, StreamsGoToAnOpenFileAppendedInOrder) {
    TempDir dir;
    const fs::path log = dir.path() / "child.log";
    std::ofstream(log) << "before\n";
    // With O_APPEND each write goes to the current end of the file, so "before" is kept and the
    // two streams do not write over each other.
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 3);
    auto command = shell("echo out; echo err >&2; echo out again");
    command.out = Stdio::File;
    command.out_fd = fd;
    command.err = Stdio::File;
    // The same descriptor serves both streams, so the file shows the order in which the script
    // wrote: out, err, out again.
    command.err_fd = fd;
    auto status = block_on([](const Command& cmd) -> Task<Result<ExitStatus>> {
        auto child = start_process(cmd);
        if (!child) co_return std::unexpected(child.error());
        co_return co_await child->wait();
    }(command));
    ::close(fd);
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_TRUE(status->success());
    std::ifstream in(log);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "before\nout\nerr\nout again\n");

    // File is asked for while out_fd keeps its default. start_process has to refuse this with an
    // error of its own, even though the program exists.
    auto no_descriptor = shell("true");
    no_descriptor.out = Stdio::File;
    auto refused = start_process(no_descriptor);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "spawn /bin/sh (no descriptor for a file stream)");
}

TEST(Child, SpawnFailuresAreValues) {
    TempDir dir;
    const fs::path not_executable = dir.path() / "data";
    // A file made by a stream gets no execute bit, and without one even root is refused permission
    // to execute it.
    std::ofstream(not_executable) << "#!/bin/sh\n";
    struct Case {
        const char* name;
        Command command;
        std::string expected;
    };
    // Each message repeats the program as the command gave it, which is why the empty name leaves
    // two spaces after "spawn". A bare name fails in the PATH search; the two paths fail with the
    // system's own error text. /bin/true does exist, so "No such file or directory" there is about
    // the working directory.
    const Case cases[] = {
        {"unknown program", on_path("morvane-no-such-program"),
         "spawn morvane-no-such-program (not found in PATH)"},
        {"not executable", Command(not_executable.string()),
         "spawn " + not_executable.string() + " (Permission denied)"},
        {"missing working directory", with(Command("/bin/true"), [&](Command& c) { c.cwd = dir.path() / "missing"; }),
         "spawn /bin/true (No such file or directory)"},
        {"empty program", Command{}, "spawn  (empty program name)"},
    };
    for (const auto& c : cases) {
        auto child = block_on([](const Command& cmd) -> Task<Result<pid_t>> {
            auto child = start_process(cmd);
            if (!child) co_return std::unexpected(child.error());
            co_return child->pid();
        }(c.command));
        ASSERT_FALSE(child.has_value()) << c.name;
        EXPECT_EQ(child.error().display(), c.expected) << c.name;
    }
}

// What a try of a cover says of the system, as a seccomp filter of a hardened service
// answers the calls it makes: refused by its errno, ended by a signal, or made.
TEST(Cover, ATryNamesHowTheSystemRefusedACover) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    char templ[] = "/tmp/morvane-cover-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string dir = templ;
    struct stat info {};
    ASSERT_EQ(::stat(dir.c_str(), &info), 0);
    // An entry holds the path together with the device and inode that stat finds there, so it says
    // which directory is meant and not only what it is called.
    const std::vector<CoveredDir> covered{{dir, info.st_dev, info.st_ino}};
    // Under chroot into a directory that is no mount point, the same directory seen from there.
    ASSERT_EQ(::mkdir((dir + "/sources").c_str(), 0700), 0);
    ASSERT_EQ(::stat((dir + "/sources").c_str(), &info), 0);
    // The path is as seen from the new root, while device and inode were read through the full
    // path; they are the same from both sides.
    const std::vector<CoveredDir> chrooted{{"/sources", info.st_dev, info.st_ino}};
    struct Case {
        const char* what;
        long call;            // the call the filter answers, or -1 for no filter
        std::uint32_t answer;
        bool chroot;
        int error;            // what the try says
        int signal;
    };
    // An errno answer makes the call fail without being carried out, and the try must report that
    // errno. KILL_PROCESS ends whichever process makes the call with SIGSYS, and the try must
    // report the signal. The last row has no filter: there the refusal comes from the system
    // itself, as EINVAL.
    const Case cases[] = {
        {"no filter", -1, 0, false, 0, 0},
        {"unshare refused", SYS_unshare, SECCOMP_RET_ERRNO | EPERM, false, EPERM, 0},
        {"unshare out of memory", SYS_unshare, SECCOMP_RET_ERRNO | ENOMEM, false, ENOMEM, 0},
        {"mount ends its caller", SYS_mount, SECCOMP_RET_KILL_PROCESS, false, 0, SIGSYS},
        {"a root that is no mount point", -1, 0, true, EINVAL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The filter is put on a child of the test's, which reports what the try said.
        const pid_t tester = ::fork();
        ASSERT_GE(tester, 0);
        // This branch leaves only through _exit, so the copy never returns into the test
        // framework. Codes 89 to 93 name the step that went wrong and show up in the status
        // printed below.
        if (tester == 0) {
            if (c.call >= 0) {
                // Loads the number of the call and compares it: on a match the next instruction
                // returns the answer, otherwise that one is skipped and the call is allowed. With
                // SYS_unshare, for example, only unshare gets the answer.
                sock_filter code[] = {
                    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(c.call), 0, 1),
                    BPF_STMT(BPF_RET | BPF_K, c.answer),
                    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                };
                sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
                // Without CAP_SYS_ADMIN the kernel accepts a filter only after no_new_privs is
                // set. The filter stays on for good and passes to forked children, which is why it
                // is put on a process made for this one case.
                if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                    ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
                    ::_exit(90);
                }
            }
            // chroot alone leaves the working directory where it was, outside the new root; chdir
            // moves it inside.
            if (c.chroot && (::chroot(dir.c_str()) != 0 || ::chdir("/") != 0)) ::_exit(89);
            // The tester must still be running after this to report, even in the case where mount
            // ends its caller, so the try has to make that call in another process.
            auto tried = cover_refused(c.chroot ? chrooted : covered);
            if (!tried) ::_exit(91);
            // An empty optional inside a successful result means that the system did make the
            // cover, which is right only for a row that expects neither an error nor a signal.
            if (!*tried) ::_exit(c.error == 0 && c.signal == 0 ? 0 : 92);
            ::_exit((*tried)->error == c.error && (*tried)->signal == c.signal ? 0 : 93);
        }
        int raw = 0;
        ASSERT_EQ(::waitpid(tester, &raw, 0), tester);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << "status " << raw;
    }
    EXPECT_EQ((CoverRefusal{0, SIGSYS}.display()), "signal: 31 (SIGSYS)");
    EXPECT_EQ((CoverRefusal{EPERM, 0}.display()), std::strerror(EPERM));
    ::rmdir((dir + "/sources").c_str());
    ::rmdir(dir.c_str());
}

TEST(FindProgram, SearchesOnlyAbsoluteEntriesForExecutableFiles) {
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    const fs::path other = dir.path() / "other";
    fs::create_directories(bin);
    fs::create_directories(other);
    fs::create_directories(bin / "subdir");
    // chmod sets the mode outright, so whether a file counts as executable does not depend on the
    // umask.
    auto make = [](const fs::path& p, bool executable) {
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), executable ? 0755 : 0644);
    };
    make(bin / "tool", true);
    make(other / "tool", true);
    make(bin / "data", false);
    make(other / "data", true);
    // A relative entry that would match if it were searched.
    const fs::path old_cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back at the end, before dir
    // is removed.
    fs::current_path(dir.path());
    make(dir.path() / "local", true);

    struct Case {
        const char* name;
        std::string program;
        std::string path_value;
        std::optional<fs::path> expected;
    };
    // bin/data lacks the execute bit, so the search goes on to other/data. subdir can be entered,
    // which sets the same bits, but it is not a file. "." and "bin" are relative, so local is not
    // found although it lies in the working directory. A name with a slash skips the search and
    // comes back unchanged, even with an empty PATH.
    const Case cases[] = {
        {"first match wins", "tool", bin.string() + ":" + other.string(), bin / "tool"},
        {"empty entries skipped", "tool", "::" + other.string() + ":", other / "tool"},
        {"non-executable skipped", "data", bin.string() + ":" + other.string(), other / "data"},
        {"directory skipped", "subdir", bin.string(), std::nullopt},
        {"relative entry skipped", "local", ".:bin", std::nullopt},
        {"empty PATH", "tool", "", std::nullopt},
        {"name with a slash used as it is", "./local", "", fs::path("./local")},
        {"empty name", "", bin.string(), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_program(c.program, c.path_value), c.expected) << c.name;
    }
    fs::current_path(old_cwd);
}

}  // namespace
}  // namespace morvane::runtime
