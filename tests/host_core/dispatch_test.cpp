// How a command's outcome ends the process: the exit status and the one error line.

#include "host_core/dispatch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "host_core/support/exe_run.hpp"

namespace morvane::host_core {
namespace {

using schema_error::error_info;
using schema_error::error_msg;

TEST(ProcessEnding, StatusAndErrorLineFollowTheOutcome) {
    const struct {
        Result<Outcome> outcome;
        int status;
        std::string_view error_line;
    } cases[] = {
        {Outcome::Done, 0, ""},
        {Outcome::Restart, 75, ""},
        {std::unexpected(error_info("run is not available yet")), 1, "morvane-hostd: run is not available yet\n"},
        {std::unexpected(error_msg(2, "read host config /h/config.toml", "No such file or directory")), 1,
         "morvane-hostd: read host config /h/config.toml (No such file or directory)\n"},
        // A cause without text leaves no parentheses.
        {std::unexpected(error_msg(2, "parse host config", "")), 1, "morvane-hostd: parse host config\n"},
        // Several lines only when the cause itself has them.
        {std::unexpected(error_msg(2, "restic backup", "exited with 1:\nFatal: wrong password")), 1,
         "morvane-hostd: restic backup (exited with 1:\nFatal: wrong password)\n"},
        // A control plane's error body with a title, a screen clear and a C1 CSI.
        {std::unexpected(error_info("heartbeat returned 500 Internal Server Error: \x1b]0;x\x07\x1b[2J\xc2\x9b" "2J\r")),
         1, "morvane-hostd: heartbeat returned 500 Internal Server Error: \\u{1b}]0;x\\u{7}\\u{1b}[2J\\u{9b}2J\\u{d}\n"},
    };
    for (const auto& c : cases) {
        const Ending ending = ending_for(c.outcome);
        EXPECT_EQ(ending.status, c.status) << c.error_line;
        EXPECT_EQ(ending.error_line, c.error_line);
    }
}

class FailingCommand : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("morvane-dispatch-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

// Commands that cannot succeed here: the configuration file and the status file are
// missing. Whatever the cause, the executable prints one message on standard error,
// nothing on standard output, and exits with 1.
TEST_F(FailingCommand, PrintsOneErrorLineAndExitsWithOne) {
    const std::string missing = (dir_ / "absent" / "config.toml").string();
    const std::vector<std::vector<std::string>> lines = {
        {"--config", missing, "config", "show"},
        {"status", "--config", missing},
        {"--config", missing, "run", "--once"},
    };
    for (const auto& args : lines) {
        const auto run = test::run_hostd(args, {{"HOME", dir_.string()}, {"LOG_FORMAT", "json"}});
        EXPECT_EQ(run.status, 1) << args.back();
        EXPECT_EQ(run.out, "") << args.back();
        EXPECT_TRUE(run.err.starts_with("morvane-hostd: ")) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(run.err.ends_with(" ()\n")) << run.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "absent")) << "a failing command wrote files";
}

// Writing help into a pipe nobody reads fails quietly instead of killing the process
// with SIGPIPE; closed standard streams are reopened on /dev/null.
TEST(ProcessStart, SurvivesClosedPipesAndClosedStreams) {
    const std::string exe = test::hostd_exe();
    const auto run_with = [&](const std::function<void()>& wire) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            wire();
            ::execl(exe.c_str(), exe.c_str(), "--help", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const int broken_pipe = run_with([&] {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
    });
    ::close(fds[1]);
    EXPECT_TRUE(WIFEXITED(broken_pipe)) << "ended by signal " << WTERMSIG(broken_pipe);

    const int closed = run_with([] {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
    });
    ASSERT_TRUE(WIFEXITED(closed));
    EXPECT_EQ(WEXITSTATUS(closed), 0);
}

}  // namespace
}  // namespace morvane::host_core
