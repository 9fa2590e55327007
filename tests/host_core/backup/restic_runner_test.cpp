// The restic runner: what a run reports, what the child sees of this process's
// environment, how time limits end a run, and that output is read as a stream.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "host_core/backup/restic.hpp"
#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/terminal_text.hpp"
#include "host_core/support/owners.hpp"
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
        // restic prints some errors with the stack of where they arose: the line that says
        // what failed is the one before it, not the frames.
        {"an error with its stack",
         "printf 'Load(<lock/1f2e>, 0, 0) returned error, retrying after 1s: 500\nunable to create lock in backend: "
         "500 Internal Server Error\ngithub.com/restic/restic/internal/restic.NewLock\n\t/build/internal/restic/"
         "lock.go:74\nmain.lockRepository\n\t/build/cmd/restic/lock.go:40\nruntime.goexit\n\t"
         "runtime/asm_amd64.s:1594\n' >&2; exit 1",
         "restic init exited with 1: unable to create lock in backend: 500 Internal Server Error"},
        {"a panic", "printf 'panic: runtime error: index out of range [3] with length 3\n\ngoroutine 1 [running]:\n"
                    "main.main()\n\t/build/cmd/restic/main.go:98 +0x1d\nexit status 2\n' >&2; exit 2",
         "restic init exited with 2: panic: runtime error: index out of range [3] with length 3"},
        {"frames alone", "printf 'main.main()\n\t/build/cmd/restic/main.go:98 +0x1d\n' >&2; exit 1",
         "restic init exited with 1: main.main()"},
        // restic ends its message with the repository's address: the line that says what
        // failed is the fatal one.
        {"a fatal message over several lines",
         "printf 'Load(<config/0000000000>, 0, 0) returned error, retrying after 552ms: 502\nFatal: unable to open "
         "config file: Stat: 502 Bad Gateway\nIs there a repository at the following location?\n"
         "rest:http://hostd:***@127.0.0.1:4242/env-1/\n' >&2; exit 1",
         "restic init exited with 1: Fatal: unable to open config file: Stat: 502 Bad Gateway"},
        // restic 0.14 goes on without a snapshot it cannot read, and exits with 0.
        {"a snapshot skipped",
         "printf 'could not load snapshot cf092c0f: load <snapshot/cf092c0fa2>: invalid data returned\n' >&2; exit 0",
         "restic init exited with 0, but restic said: could not load snapshot cf092c0f: load <snapshot/cf092c0fa2>: "
         "invalid data returned"},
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

// restic backup's 3 is a snapshot without the files it could not read: a success to its
// caller, unless restic also went on without what the repository should have given it.
TEST(ResticOutput, AnExitCodeTakenForSuccessStillFailsOnWhatResticWentWithout) {
    struct Case {
        const char* name;
        const char* script;
        const char* expected;  // empty: success
    };
    const std::vector<Case> cases = {
        {"files unread", "echo 'error: open /data/x: permission denied' >&2; exit 3", ""},
        {"files unread and a snapshot skipped",
         "printf 'could not load snapshot cf092c0f: load <snapshot/cf092c0fa2>: invalid data returned\n' >&2; exit 3",
         "restic backup exited with 3, but restic said: could not load snapshot cf092c0f: load <snapshot/cf092c0fa2>: "
         "invalid data returned"},
        {"another failure", "echo 'Fatal: unable to save snapshot' >&2; exit 1",
         "restic backup exited with 1: Fatal: unable to save snapshot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        auto output = run(script_restic(dir, c.script), {"backup"});
        ASSERT_TRUE(output) << output.error().display();
        auto ok = output->ok("restic backup", 3);
        if (std::string(c.expected).empty()) {
            EXPECT_TRUE(ok) << ok.error().display();
        } else {
            ASSERT_FALSE(ok);
            EXPECT_EQ(ok.error().display(), c.expected);
        }
    }
}

TEST(ResticOutput, TerminalControlIsTakenOutOfErrorLines) {
    struct Case {
        const char* name;
        const char* script;
        const char* expected;
    };
    // printf's octal escapes: \033 is ESC, \302\233 the C1 CSI (U+009B) in UTF-8.
    const std::vector<Case> cases = {
        {"the line clear restic writes before its messages",
         "printf '\\033[2Ksignal interrupt received, cleaning up\\n' >&2; exit 130",
         "restic backup exited with 130: signal interrupt received, cleaning up"},
        {"colours, a title and a cursor move", "printf '\\033[1;31mFatal\\033[0m: \\033]0;title\\007no\\033[3Gpe\\n' >&2; exit 1",
         "restic backup exited with 1: Fatal: nope"},
        {"C1 controls, backspace and bell taken out; a tab escaped, letters kept",
         "printf 'a\\302\\2332Kb\\010c\\007\\td\\303\\251\\n' >&2; exit 1",
         "restic backup exited with 1: abc\\u{9}d\u00e9"},
        {"a line of control only is blank", "printf 'the error\\n\\033[2K\\n' >&2; exit 1",
         "restic backup exited with 1: the error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        auto output = run(script_restic(dir, c.script), {"backup"});
        ASSERT_TRUE(output) << output.error().display();
        EXPECT_EQ(output->ok("restic backup").error().display(), c.expected);
        EXPECT_EQ(output->stderr_tail.find('\x1b'), std::string::npos) << output->stderr_tail;
    }
    EXPECT_EQ(strip_terminal_controls("\x1b[2K\x1b(Bplain \x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ \x1b"), "plain link ");
}

TEST(ResticOutput, InterruptedBySigintOrSigtermNotOtherwise) {
    struct Case {
        const char* script;
        bool interrupted;
    };
    const std::vector<Case> cases = {
        {"echo 'signal interrupt received, cleaning up' >&2; exit 130", true},
        {"kill -INT $$", true},
        {"kill -TERM $$", true},
        {"kill -KILL $$", false},
        {"echo 'Fatal: wrong password or no key found' >&2; exit 1", false},
        {"exit 0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        ScratchDir dir;
        auto output = run(script_restic(dir, c.script), {"backup"});
        ASSERT_TRUE(output) << output.error().display();
        EXPECT_EQ(output->interrupted(), c.interrupted);
    }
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

    // restic writes the packs it uploads to TMPDIR and reads them back: one another user
    // (uid 65534) owns is not given, and restic makes them in /tmp.
    ScratchDir dir;
    fs::create_directories(dir / "theirs");
    morvane::test::give_away(dir / "theirs");
    ::setenv("TMPDIR", (dir / "theirs").c_str(), 1);
    auto theirs = run(restic, {});
    ::setenv("TMPDIR", "/tmp", 1);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(theirs->stdout_text.find("TMPDIR="), std::string::npos) << theirs->stdout_text;
}

TEST(Restic, ProgramThatCannotStartNamesItself) {
    Restic restic{"/nonexistent/restic", {}};
    auto output = run(restic, {"snapshots"});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().display(),
              "start /nonexistent/restic (install restic or set restic_path): No such file or directory");
}

// A configured program is looked at again right before each start: one made writable,
// given to another user (uid 65534) or taken away and put back by them after an earlier
// run is refused, naming it, and never runs.
TEST(Restic, CheckedProgramIsRefusedOnceAnotherUserCouldHaveChangedIt) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    ScratchDir dir;
    const fs::path log = dir / "log";
    Restic restic = script_restic(dir, "echo \"$1\" >> \"" + log.string() + "\"");
    restic.checked = true;
    const std::string program = restic.program.string();
    const std::string trusted = "; only a file of root that group and others cannot write is trusted; check what it "
                                "holds, then run ";
    const std::string other = "; `config set --restic-path` can name another)";
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string refusal;  // empty: it runs
    };
    const std::vector<Case> cases = {
        {"as installed", [] {}, ""},
        {"made writable by everyone", [&] { fs::permissions(program, fs::perms(0777)); },
         "untrusted restic " + program + " (" + program + " is owned by uid 0 with mode 0777" + trusted +
             "`chmod go-w " + program + "`" + other},
        {"given to another user", [&] {
             fs::permissions(program, fs::perms(0755));
             ASSERT_EQ(::chown(program.c_str(), 65534, 65534), 0);
         },
         "untrusted restic " + program + " (" + program + " is owned by uid 65534 with mode 0755" + trusted +
             "`chown root " + program + "`" + other},
        {"taken away", [&] { fs::remove(program); }, "untrusted restic " + program + " (No such file or directory)"},
        {"put back as root's", [&] { write_file(program, "#!/bin/sh\necho \"$1\" >> \"" + log.string() + "\"\n", true); },
         ""},
    };
    std::string ran;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change();
        auto output = run(restic, {"snapshots"});
        if (c.refusal.empty()) {
            ASSERT_TRUE(output) << output.error().display();
            ran += "snapshots\n";
        } else {
            ASSERT_FALSE(output);
            EXPECT_EQ(output.error().display(), c.refusal);
        }
        EXPECT_EQ(fs::exists(log) ? test::read_file(log) : std::string(), ran);
    }
}

TEST(Restic, TimeLimitKillsTheChild) {
    ScratchDir dir;
    // The listing never ends; what comes after it is logged.
    auto restic = script_restic(dir, "if [ \"$1\" != snapshots ]; then echo \"$@\" >> \"" + (dir / "log").string() +
                                         "\"; exit 0; fi\necho $$ > \"" + (dir / "pid.new").string() + "\" && mv \"" +
                                         (dir / "pid.new").string() + "\" \"" + (dir / "pid").string() +
                                         "\"; exec sleep 60");
    const auto started = std::chrono::steady_clock::now();
    // Long enough for the stand-in to have written its pid on a busy machine.
    auto output = run(restic, {"snapshots"}, {.limit = std::chrono::seconds(2)});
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
    // Ended by a signal, restic could not take its lock out of the repository.
    EXPECT_EQ(test::read_file(dir / "log"), "unlock\n");
}

// A restic whose invocation is stopped is asked to end with SIGINT (real restic then exits
// with 130), killed when it does not end within the grace, and followed by `restic unlock`,
// as its lock may be left in the repository. Once stopped, no run starts.
TEST(Restic, StopAsksResticToEndThenKillsItAfterTheGrace) {
    struct Case {
        const char* name;
        const char* trap;       // the stand-in's handling of SIGINT; empty: SIGINT ends it
        bool stop_first;        // the stop comes before the run
        const char* log;        // the runs after the backup
        bool within_grace;
    };
    const std::vector<Case> cases = {
        {"restic ends itself as it does on SIGINT", "trap \"echo 'signal interrupt received' >&2; exit 130\" INT",
         false, "unlock\n", true},
        {"a signal ends restic", "", false, "unlock\n", true},
        {"restic ignores SIGINT", "trap '' INT", false, "unlock\n", false},
        {"stopped before the run", "", true, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        // The pid file appears with its number in it: the stop comes as soon as it appears.
        auto restic = script_restic(dir, "if [ \"$1\" != backup ]; then echo \"$@\" >> \"" + (dir / "log").string() +
                                             "\"; exit 0; fi\n" + c.trap + "\necho $$ > \"" + (dir / "pid.new").string() +
                                             "\" && mv \"" + (dir / "pid.new").string() + "\" \"" +
                                             (dir / "pid").string() + "\"\nwhile :; do sleep 0.1; done");
        if (c.stop_first) restic.stop.set();
        const auto started = std::chrono::steady_clock::now();
        auto output = runtime::block_on([&]() -> Task<Result<ResticOutput>> {
            using namespace boost::asio::experimental::awaitable_operators;
            std::vector<std::string> args{"backup"};
            auto stop_once_started = [&]() -> Task<void> {
                while (!c.stop_first && !fs::exists(dir / "pid")) co_await runtime::sleep_for(std::chrono::milliseconds(10));
                restic.stop.set();
            };
            auto ran = co_await (restic.run(std::move(args)) && stop_once_started());
            co_return ran;
        }());
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().display(), "restic backup stopped");
        EXPECT_EQ(took < RESTIC_STOP_GRACE, c.within_grace) << std::chrono::duration<double>(took).count() << " s";
        EXPECT_EQ(test::read_file(dir / "log"), c.log);
        if (c.stop_first) {
            EXPECT_FALSE(fs::exists(dir / "pid")) << "restic started";
            continue;
        }
        const int pid = std::stoi(test::read_file(dir / "pid"));
        EXPECT_NE(::kill(pid, 0), 0) << "restic " << pid << " outlived its run";
    }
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
    // restic's fatal message is the line that says what failed, however much came after it.
    EXPECT_EQ(output->last_error_line, "Fatal: unable to open config file: early");
}

}  // namespace
}  // namespace morvane::host_core::backup
