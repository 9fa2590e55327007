// The restic runner: what a run reports, what the child sees of this process's
// environment, how time limits end a run, and that output is read as a stream.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include "host_core/backup/restic.hpp"
#include "host_core/backup/backup_support.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;

using test::ScratchDir;
using test::write_file;

// A stand-in for restic that does what `script` says; used where real restic cannot be
// made to exit with a chosen code or to print a chosen text.
Restic script_restic(const ScratchDir& dir, const std::string& script) {
    const auto program = dir / "restic";
    write_file(program, "#!/bin/sh\n" + script + "\n", true);
    return Restic{program, {}};
}

Result<ResticOutput> run(const Restic& restic, std::vector<std::string> args, RunOptions options = {}) {
    return runtime::block_on(restic.run(std::move(args), options));
}

TEST(ResticOutput, ExitStatusAndErrorLineMakeTheMessage) {
    struct Case {
        const char* name;
        const char* script;
        const char* expected;  // empty: success
    };
    const std::string long_line(1000, 'x');
    const std::vector<Case> cases = {
        {"success ignores standard error", "echo 'Fatal: nothing' >&2; exit 0", ""},
        {"last non-blank line of CR LF output", "printf 'first\\r\\nthe error\\r\\n\\r\\n   \\r\\n' >&2; exit 1",
         "restic init exited with 1: the error"},
        {"leading blanks kept", "printf '  indented error\\n' >&2; exit 3", "restic init exited with 3:   indented error"},
        {"no error output", "exit 1", "restic init exited with 1: no error output"},
        {"blank error output", "printf ' \\n\\t\\n' >&2; exit 2", "restic init exited with 2: no error output"},
        {"killed by a signal", "echo dying >&2; kill -9 $$", "restic init exited with a signal: dying"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        auto output = run(script_restic(dir, c.script), {"init"});
        ASSERT_TRUE(output) << output.error().display();
        auto ok = output->ok("restic init");
        if (std::string(c.expected).empty()) {
            EXPECT_TRUE(ok) << ok.error().display();
        } else {
            ASSERT_FALSE(ok);
            EXPECT_EQ(ok.error().display(), c.expected);
        }
    }
    ScratchDir dir;
    auto output = run(script_restic(dir, "echo " + long_line + " >&2; exit 1"), {"init"});
    ASSERT_TRUE(output);
    EXPECT_EQ(output->ok("restic init").error().display(), "restic init exited with 1: " + long_line.substr(0, 300));
}

TEST(ResticOutput, RepositoryMissingByExitCodeAndText) {
    struct Case {
        const char* script;
        bool missing;
    };
    const std::vector<Case> cases = {
        {"echo 'Fatal: unable to open config file: Stat: 404 Not Found' >&2; exit 1", true},
        {"echo 'Fatal: wrong password or no key found' >&2; exit 1", false},
        {"echo 'whatever' >&2; exit 10", true},
        {"echo 'unable to open config file' >&2; exit 3", false},
        {"echo 'unable to open config file' >&2; kill -9 $$", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ScratchDir dir;
        auto output = run(script_restic(dir, c.script), {"cat", "config"});
        ASSERT_TRUE(output);
        EXPECT_EQ(output->repository_missing(), c.missing);
    }
}

TEST(ResticOutput, RealResticSaysAnEmptyDirectoryHoldsNoRepository) {
    ScratchDir dir;
    fs::create_directories(dir / "empty");
    Restic restic{"restic", test::restic_env((dir / "empty").string(), "pw", dir / "cache")};
    auto output = run(restic, {"cat", "config"});
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_TRUE(output->repository_missing()) << output->stderr_tail;
    EXPECT_FALSE(output->ok("restic cat config"));
}

TEST(Restic, ChildSeesOnlyItsOwnVariablesAndHomePathTmpdir) {
    ::setenv("MORVANE_BACKUP_CANARY", "1", 1);
    ::setenv("RESTIC_PASSWORD_FILE", "/daemon/own", 1);
    ::setenv("TMPDIR", "/tmp", 1);
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    Restic restic{"/usr/bin/env", {{"RESTIC_REPOSITORY", "rest:http://x/"}, {"RESTIC_PASSWORD", "p"}}};

    auto with_home = run(restic, {});
    ::unsetenv("HOME");
    auto without_home = run(restic, {});
    if (home) ::setenv("HOME", saved_home.c_str(), 1);
    ::unsetenv("MORVANE_BACKUP_CANARY");
    ::unsetenv("RESTIC_PASSWORD_FILE");

    ASSERT_TRUE(with_home);
    ASSERT_TRUE(without_home);
    std::string expected = "RESTIC_REPOSITORY=rest:http://x/\nRESTIC_PASSWORD=p\n";
    if (home) expected += "HOME=" + saved_home + "\n";
    expected += "PATH=" + std::string(std::getenv("PATH")) + "\nTMPDIR=/tmp\n";
    EXPECT_EQ(with_home->stdout_text, expected);
    EXPECT_EQ(without_home->stdout_text.find("HOME="), std::string::npos);
}

TEST(Restic, ProgramThatCannotStartNamesItself) {
    Restic restic{"/nonexistent/restic", {}};
    auto output = run(restic, {"snapshots"});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().display(),
              "start /nonexistent/restic (install restic or set restic_path): No such file or directory");
}

TEST(Restic, TimeLimitKillsTheChild) {
    ScratchDir dir;
    auto restic = script_restic(dir, "echo $$ > \"" + (dir / "pid").string() + "\"; exec sleep 60");
    const auto started = std::chrono::steady_clock::now();
    auto output = run(restic, {"snapshots"}, {.limit = std::chrono::milliseconds(500)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().display(), "restic snapshots timed out");

    const int pid = std::stoi(test::read_file(dir / "pid"));
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "restic " << pid << " outlived its run";
}

TEST(Restic, BackupOutputKeepsOnlyTheLastReadableSummary) {
    ScratchDir dir;
    // 200,000 status lines (about 20 MB) around the summaries; only the summaries stay.
    const std::string script =
        "yes '{\"message_type\":\"status\",\"percent_done\":0.5,\"files_done\":1}' | head -n 200000\n"
        "echo '{\"message_type\":\"summary\",\"snapshot_id\":\"aaaa\",\"data_added\":1}'\n"
        "echo 'not json'\n"
        "echo '{\"message_type\":\"summary\",\"snapshot_id\":\"bbbb\",\"data_added\":2}'\n"
        "echo '{\"message_type\":\"summary\",\"snapshot_id\":'\n"
        "echo 'Warning: a file vanished' >&2\n"
        "exit 3\n";
    auto output = run(script_restic(dir, script), {"backup", "--json"}, {.keep = Keep::Summary});
    ASSERT_TRUE(output) << output.error().display();
    EXPECT_EQ(output->code, 3);
    EXPECT_EQ(output->stdout_text,
              "{\"message_type\":\"summary\",\"snapshot_id\":\"aaaa\",\"data_added\":1}\n"
              "{\"message_type\":\"summary\",\"snapshot_id\":\"bbbb\",\"data_added\":2}\n");
    EXPECT_EQ(output->stderr_tail, "Warning: a file vanished");
}

TEST(Restic, StandardErrorIsATailWithTheWholeStreamSearched) {
    ScratchDir dir;
    const std::string script =
        "echo 'Fatal: unable to open config file: early' >&2\n"
        "i=0; while [ $i -lt 500 ]; do echo \"noise $i\" >&2; i=$((i+1)); done\n"
        "printf '\\377 bad byte\\n' >&2\n"
        "exit 1\n";
    auto output = run(script_restic(dir, script), {"cat", "config"});
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->repository_missing());
    EXPECT_EQ(std::count(output->stderr_tail.begin(), output->stderr_tail.end(), '\n') + 1,
              static_cast<long>(STDERR_TAIL_LINES));
    EXPECT_EQ(output->last_error_line, "\xEF\xBF\xBD bad byte");
}

}  // namespace
}  // namespace morvane::host_core::backup
