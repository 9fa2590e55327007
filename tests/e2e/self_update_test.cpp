// The staged self-update as a host runs it: a copy of the real executable turning against
// the control-plane stand-in, its home builder preparing from a local git remote with
// the cargo stand-in, which builds the next daemon as a small program of this platform.

#include <gtest/gtest.h>

#include <csignal>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include "control_plane/control_plane.hpp"
#include "e2e/support/builder_host.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/exe_run.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_plane::ControlPlane;
using testing::TempDir;

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The "pid=" line a stand-in recorded.
pid_t recorded_pid(const fs::path& record) {
    std::istringstream in(testing::read_file(record));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("pid=")) return static_cast<pid_t>(std::stoi(line.substr(4)));
    }
    return 0;
}

using e2e::events;
using e2e::replace_line;

class SelfUpdateRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        cp = e2e::builder_control_plane();
        ASSERT_TRUE(cp);

        for (const char* tool : {"ssh", "caffeinate"}) {
            testing::write_script(tools / tool,
                                  fmt::format("#!/bin/sh\necho \"pid=$$\" > {}\nexec sleep 300\n",
                                              (tools / (std::string(tool) + ".record")).string()));
        }
        testing::write_cargo_stand_in(tools);
        fs::copy_file(testing::builder_loop_stand_in(), tools / "product-morvane-builder-loop");
        // The next build of the daemon: this one with a few bytes more.
        testing::write_file(tools / "product-morvane-hostd", newer_build());

        // The daemon runs from a place of its own, never from the build tree.
        fs::create_directories(exe.parent_path());
        fs::copy_file(test::hostd_exe(), exe);

        const auto init = test::run_hostd({"config", "init", "--api-base", cp->base_url(), "--name", "e2e", "--dpods",
                                           "false", "--builder-work-dir", work.string()},
                                          env);
        ASSERT_EQ(init.status, 0) << init.err;
    }

    void configure(bool auto_update) {
        const fs::path config = home / ".morvane" / "host" / "config.toml";
        std::string text = testing::read_file(config);
        replace_line(text, "port = ", fmt::format("port = {}", testing::free_port()));
        // The daemon holds the auth port while the builder-loop runs: one of its own per run.
        replace_line(text, "auth_port = ", fmt::format("auth_port = {}", testing::free_port()));
        replace_line(text, "repo_url = ", fmt::format("repo_url = \"{}\"", origin.url()));
        replace_line(text, "interval_secs = ", "interval_secs = 5");
        replace_line(text, "auto_update = ", fmt::format("auto_update = {}", auto_update));
        testing::write_file(config, text);
    }

    std::string builder_phase() const { return e2e::builder_phase(home / ".morvane" / "host"); }
    std::string builder_error() const { return e2e::builder_error(home / ".morvane" / "host"); }

    static std::string newer_build() { return testing::read_file(test::hostd_exe()) + "newer build"; }

    TempDir root;
    const fs::path home = root / "home";
    const fs::path work = root / "work";
    const fs::path tools = root / "tools";
    const fs::path exe = root / "bin" / "morvane-hostd";
    std::unique_ptr<ControlPlane> cp;
    testing::Origin origin = testing::make_origin(root.path());
    const std::vector<std::pair<std::string, std::string>> env{
        {"HOME", home.string()},
        {"PATH", tools.string() + ":/usr/bin:/bin"},
        {"MORVANE_API_KEY", "e2e-key"},
        {"LOG_FORMAT", "json"},
    };
};

TEST_F(SelfUpdateRun, TheStagedBuildReplacesTheExecutableAndTheDaemonExitsForItsRestart) {
    configure(true);
    const std::string original = testing::read_file(exe);
    test::Background run(exe.string(), {"run"}, env, root / "run");
    const auto status = run.wait(90s);
    ASSERT_EQ(status, 75) << run.out() << run.err();

    // The new program is in place, the one it replaced is kept beside it.
    EXPECT_EQ(testing::read_file(exe), newer_build());
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_EQ(testing::read_file(root / "bin" / "morvane-hostd.previous"), original);
    EXPECT_FALSE(fs::exists(root / "bin" / ".morvane-hostd.update"));
    const fs::path staged = work / "hostd" / "bin" / "morvane-hostd";
    EXPECT_EQ(testing::read_file(staged), newer_build());

    const std::string out = run.out();
    EXPECT_EQ(events(out, "preparing home builder binary from origin/dev").size(), 1u) << out;
    const auto waiting = events(out, "a newer morvane-hostd is staged; waiting for idle");
    ASSERT_EQ(waiting.size(), 1u) << out;
    EXPECT_EQ(waiting[0]["staged"], staged.string());
    const auto installed = events(out, "installed the new morvane-hostd; restarting");
    ASSERT_EQ(installed.size(), 1u) << out;
    EXPECT_EQ(installed[0]["exe"], exe.string());
    EXPECT_EQ(run.err(), "");

    // Every child was ended before the exit: the tunnel, the builder-loop, the wake lock.
    const std::string loop_log = testing::read_file(work / "hostd" / "logs" / "builder-loop.log");
    ASSERT_FALSE(loop_log.empty());
    const auto report = nlohmann::json::parse(loop_log.substr(0, loop_log.find('\n')));
    EXPECT_NE(loop_log.find("TERM received"), std::string::npos) << "the builder-loop was stopped, not dropped";
    for (const pid_t pid : {static_cast<pid_t>(report["pid"].get<int>()), recorded_pid(tools / "ssh.record"),
                            recorded_pid(tools / "caffeinate.record")}) {
        EXPECT_TRUE(testing::eventually([&] { return !alive(pid); })) << pid;
    }
}

TEST_F(SelfUpdateRun, WithoutAutoUpdateTheStagedBuildIsLeftAlone) {
    configure(false);
    const std::string original = testing::read_file(exe);
    test::Background run(exe.string(), {"run"}, env, root / "run");
    // Prepared, staged and running: two turns later nothing has been installed.
    ASSERT_TRUE(testing::eventually([&] { return builder_phase() == "connecting"; }, 60s))
        << run.out() << run.err();
    EXPECT_TRUE(fs::exists(work / "hostd" / "bin" / "morvane-hostd"));
    std::this_thread::sleep_for(6s);
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(30s), 0) << run.out() << run.err();
    EXPECT_EQ(testing::read_file(exe), original);
    EXPECT_FALSE(fs::exists(root / "bin" / "morvane-hostd.previous"));
    EXPECT_EQ(run.out().find("morvane-hostd is staged"), std::string::npos) << run.out();
    EXPECT_NE(run.out().find("terminated; containers keep running"), std::string::npos) << run.out();
}

TEST_F(SelfUpdateRun, ABuildThatCannotRunIsNotInstalledAndTheDaemonKeepsRunning) {
    // The build was cut short: the first 4096 bytes of the daemon.
    testing::write_file(tools / "product-morvane-hostd", testing::read_file(test::hostd_exe()).substr(0, 4096));
    configure(true);
    const std::string original = testing::read_file(exe);
    test::Background run(exe.string(), {"run"}, env, root / "run");
    ASSERT_TRUE(testing::eventually([&] { return builder_error().starts_with("check the new morvane-hostd ("); }, 90s))
        << builder_error() << "\n" << run.out() << run.err();
    EXPECT_TRUE(builder_phase() == "connecting" || builder_phase() == "running") << "the builder itself is fine";
    EXPECT_EQ(testing::read_file(exe), original);
    EXPECT_FALSE(fs::exists(root / "bin" / ".morvane-hostd.update"));
    EXPECT_FALSE(fs::exists(root / "bin" / "morvane-hostd.previous"));
    EXPECT_FALSE(run.wait(std::chrono::milliseconds(0))) << "still running";
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(30s), 0) << run.out() << run.err();
    const auto failed = events(run.out(), "self-update failed; keeping the running daemon");
    ASSERT_EQ(failed.size(), 1u) << run.out();
    EXPECT_EQ(failed[0]["error"], builder_error());
}

TEST_F(SelfUpdateRun, AProgramAnotherUserStagedInTheWorkDirectoryIsNeverInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for another user";
    // As another user, in a directory all may write: a work directory with a program of
    // this platform where the builder stages its builds. The control plane sends no tunnel,
    // so the builder never builds anything.
    const fs::path shared = root / "shared";
    fs::permissions(root.path(), static_cast<fs::perms>(0755));
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path planted = shared / "builds";
    testing::shell(fmt::format("setpriv --reuid 65534 --regid 65534 --clear-groups sh -c "
                               "'mkdir -p {0}/hostd/bin && cp /usr/bin/id {0}/hostd/bin/morvane-hostd'",
                               planted.string()));
    cp->set_builder_tunnel(std::nullopt);
    configure(true);
    const fs::path config = home / ".morvane" / "host" / "config.toml";
    std::string text = testing::read_file(config);
    replace_line(text, "work_dir = ", fmt::format("work_dir = \"{}\"", planted.string()));
    testing::write_file(config, text);

    const std::string original = testing::read_file(exe);
    test::Background run(exe.string(), {"run"}, env, root / "run");
    // Refused at the directory above it, where anyone may add names.
    const std::string refusal =
        fmt::format("unsafe builder directory {} (writable by group or others (mode 1777))", shared.string());
    ASSERT_TRUE(testing::eventually([&] { return builder_error() == refusal; }, 30s))
        << builder_error() << "\n" << run.out() << run.err();
    EXPECT_EQ(builder_phase(), "not_enabled");
    std::this_thread::sleep_for(6s);  // another turn
    EXPECT_FALSE(run.wait(std::chrono::milliseconds(0))) << "still running";
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(30s), 0) << run.out() << run.err();
    EXPECT_EQ(testing::read_file(exe), original);
    EXPECT_FALSE(fs::exists(root / "bin" / "morvane-hostd.previous"));
    EXPECT_EQ(events(run.out(), "self-update failed; keeping the running daemon").size(), 1u) << run.out();
    EXPECT_TRUE(events(run.out(), "installed the new morvane-hostd; restarting").empty()) << run.out();
}

}  // namespace
}  // namespace morvane::host_core::builder
