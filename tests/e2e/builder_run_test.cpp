// The home builder as the daemon runs it: the real executable, turning against the
// control-plane stand-in until terminated, preparing the stand-in builder-loop from a local
// git remote with the cargo stand-in, and stand-ins for ssh and caffeinate on the PATH that
// record how they were started.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "control_plane/control_plane.hpp"
#include "host_core/builder/link/port_wall.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/exe_run.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using control_plane::ControlPlane;
using testing::TempDir;

// name=value lines of a recorded environment.
std::map<std::string, std::string> recorded_env(const std::string& text) {
    std::map<std::string, std::string> env;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos) env[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return env;
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The port walls of the daemon with process id `daemon`: the tags of its rules in the
// OUTPUT chains, one wall for each, however many families its rules cover.
std::size_t walls_of(pid_t daemon) {
    const auto rules = wall_rules();
    EXPECT_TRUE(rules) << rules.error().display();
    if (!rules) return 0;
    std::set<std::string> tags;
    for (const WallRule& rule : *rules) {
        if (rule.tag.find(fmt::format(":pid={}:", daemon)) != std::string::npos) tags.insert(rule.tag);
    }
    return tags.size();
}

// Runs the daemon with the builder in `work` (the default under the home directory when
// `default_work_dir`) and checks what it started and how it ended. With `kill_loop` the
// builder-loop dies on the way, as in a crash; with `kill_daemon` the daemon itself is
// killed (SIGKILL) and started again.
void run_builder(bool default_work_dir, bool kill_loop = false, bool kill_daemon = false) {
    TempDir root;
    const fs::path home = root / "home";
    const fs::path work = default_work_dir ? home / ".morvane" / "host" / "builder" : root / "work";
    const fs::path tools = root / "tools";
    fs::create_directories(home);

    auto started = ControlPlane::start({.api_key = "e2e-key"});
    ASSERT_TRUE(started) << started.error().display();
    auto& cp = **started;
    dpod_record::DpodHost host;
    host.id = "host-e2e";
    host.owner_user_id = "owner-1";
    host.name = "mac-mini";
    cp.set_host(host);
    cp.set_builder_tunnel(testing::sample_tunnel());

    for (const char* tool : {"ssh", "caffeinate"}) {
        testing::write_script(tools / tool, fmt::format("#!/bin/sh\n{{ echo \"pid=$$\"; echo \"args=$*\"; env; }} > {}\n"
                                                        "exec sleep 300\n",
                                                        (tools / (std::string(tool) + ".record")).string()));
    }
    testing::write_cargo_stand_in(tools);
    fs::copy_file(testing::builder_loop_stand_in(), tools / "product-morvane-builder-loop");
    testing::Origin origin = testing::make_origin(root.path());
    const std::string revision = origin.commit("src.rs", "fn main() {}\n");

    const std::vector<std::pair<std::string, std::string>> env{
        {"HOME", home.string()},
        {"PATH", tools.string() + ":/usr/local/bin:/usr/bin:/bin"},
        {"MORVANE_API_KEY", "e2e-key"},
        {"LOG_FORMAT", "json"},
    };
    std::vector<std::string> init_args{"config", "init", "--api-base", cp.base_url(), "--name", "e2e", "--dpods", "false"};
    if (!default_work_dir) init_args.insert(init_args.end(), {"--builder-work-dir", work.string()});
    const auto init = test::run_hostd(init_args, env);
    ASSERT_EQ(init.status, 0) << init.err;
    const fs::path config = home / ".morvane" / "host" / "config.toml";
    const std::uint16_t port = testing::free_port();
    std::string text = testing::read_file(config);
    text.replace(text.find("port = 8844"), 11, fmt::format("port = {}", port));
    // The daemon holds the auth port while the builder-loop runs: one of its own per run.
    text.replace(text.find("auth_port = 18901"), 17, fmt::format("auth_port = {}", testing::free_port()));
    // A turn to prepare the builder-loop, the next to start it.
    const auto interval_line = text.find("\ninterval_secs = ");
    ASSERT_NE(interval_line, std::string::npos) << text;
    text.replace(interval_line + 1, text.find('\n', interval_line + 1) - interval_line - 1, "interval_secs = 5");
    // The stand-in cargo's morvane-hostd is a script: a daemon that found its builder idle
    // (before the builder-loop starts, on a machine slow enough) would try to install it and
    // keep the refusal as its last error. What it installs is for the update's own tests.
    text.replace(text.find("auto_update = true"), 18, "auto_update = false");
    const auto repo_line = text.find("\nrepo_url = ");
    ASSERT_NE(repo_line, std::string::npos) << text;
    text.replace(repo_line + 1, text.find('\n', repo_line + 1) - repo_line - 1,
                 fmt::format("repo_url = \"{}\"", origin.url()));
    testing::write_file(config, text);

    // The daemon turns until every child has reported how it was started, then is asked
    // to end.
    test::Background run(test::hostd_exe(), {"run"}, env, root / "run");
    const fs::path status_file = home / ".morvane" / "host" / "status.json";
    const fs::path loop_log_file = work / "hostd" / "logs" / "builder-loop.log";
    ASSERT_TRUE(testing::eventually(
        [&] {
            return fs::exists(status_file) && testing::read_file(loop_log_file).find('\n') != std::string::npos &&
                   fs::exists(tools / "ssh.record") && fs::exists(tools / "caffeinate.record");
        },
        std::chrono::seconds(60)))
        << run.out() << run.err();
    // Records are written by shell redirections: give them a moment to be complete.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (kill_loop) {
        // Its tunnel goes at once, not at the next turn (15 s on).
        const std::string first = testing::read_file(loop_log_file);
        const auto loop = nlohmann::json::parse(first.substr(0, first.find('\n')))["pid"].get<pid_t>();
        const pid_t ssh = std::stoi(recorded_env(testing::read_file(tools / "ssh.record")).at("pid"));
        ::kill(loop, SIGKILL);
        EXPECT_TRUE(testing::eventually([&] { return testing::has_ended(ssh); }, std::chrono::seconds(3)));
        EXPECT_TRUE(testing::eventually(
            [&] { return run.out().find("home builder-loop ended; its tunnel is stopped") != std::string::npos; },
            std::chrono::seconds(3)))
            << run.out();
    }
    // As root the builder-loop's port is walled by a rule that names the daemon (the wall's
    // own tests show what it keeps out).
    const bool walled = ::geteuid() == 0;
    if (walled) {
        EXPECT_EQ(walls_of(run.pid()), 1u);
    }
    test::Background* daemon = &run;
    std::optional<test::Background> again;
    if (kill_daemon) {
        run.signal(SIGKILL);
        ASSERT_TRUE(run.wait(std::chrono::seconds(10)));
        // Its children end with it, though it dropped no handle: no builder-loop is left
        // listening behind the wall it leaves, and no tunnel leads there.
        const std::string first = testing::read_file(loop_log_file);
        const auto orphan = nlohmann::json::parse(first.substr(0, first.find('\n')))["pid"].get<pid_t>();
        const pid_t tunnel = std::stoi(recorded_env(testing::read_file(tools / "ssh.record")).at("pid"));
        const pid_t wake_lock = std::stoi(recorded_env(testing::read_file(tools / "caffeinate.record")).at("pid"));
        for (const pid_t child : {orphan, tunnel, wake_lock}) {
            EXPECT_TRUE(testing::eventually([&] { return testing::has_ended(child); }, std::chrono::seconds(10)))
                << child << " outlived the killed daemon";
        }
        if (walled) {
            EXPECT_EQ(walls_of(run.pid()), 1u) << "a kill leaves the wall up";
        }
        // Started again, it finds no note of what the killed one's builder-loop left in the
        // checkout and its cargo target, which anyone may have changed since: it makes the
        // work directory afresh and builds again. It lifts the killed one's wall and walls its
        // own builder-loop's port.
        again.emplace(test::hostd_exe(), std::vector<std::string>{"run"}, env, root / "again");
        daemon = &*again;
        const std::string unaccounted =
            fmt::format("no record of how the daemon's last use of {} ended", (work / "builder" / "repo").string());
        EXPECT_TRUE(testing::eventually(
            [&] {
                return again->out().find(unaccounted) != std::string::npos &&
                       testing::read_file(loop_log_file).find('\n') != std::string::npos;
            },
            std::chrono::seconds(90)))
            << again->out() << again->err();
        if (walled) {
            EXPECT_TRUE(testing::eventually([&] { return walls_of(again->pid()) == 1; }, std::chrono::seconds(60)))
                << again->out() << again->err();
            EXPECT_EQ(walls_of(run.pid()), 0u) << again->out();
        }
    }
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait(std::chrono::seconds(60)), 0) << daemon->out() << daemon->err();
    EXPECT_NE(daemon->out().find("terminated; containers keep running"), std::string::npos) << daemon->out();
    if (walled) {
        EXPECT_EQ(walls_of(daemon->pid()), 0u) << "taken down as the daemon ends";
    }

    const auto status = nlohmann::json::parse(testing::read_file(status_file));
    const auto& builder = status["builder"];
    EXPECT_TRUE(builder["phase"] == "connecting" || builder["phase"] == "running") << builder.dump();
    EXPECT_EQ(builder["name"], "home-0");
    EXPECT_EQ(builder["slot"], 0);
    EXPECT_EQ(builder["builder_id"], "home-mac-mini");
    EXPECT_EQ(builder["builder_running"], true);
    EXPECT_EQ(builder["tunnel_running"], true);
    EXPECT_EQ(builder["binary_revision"], revision);
    EXPECT_EQ(builder["last_error"], nullptr);
    EXPECT_EQ(builder["work_dir"], work.string());
    EXPECT_NE(run.out().find("connecting home builder tunnel"), std::string::npos) << run.out();

    // What each child was handed: never the API key.
    const std::string loop_log = testing::read_file(loop_log_file);
    const auto report = nlohmann::json::parse(loop_log.substr(0, loop_log.find('\n')));
    EXPECT_FALSE(report["env"].contains("MORVANE_API_KEY"));
    EXPECT_EQ(report["env"]["BUILDER_ID"], "home-mac-mini");
    EXPECT_EQ(report["env"]["BUILDER_AUTH_ALLOWED_PRINCIPALS"], "owner-1");
    // A port of the builder-loop's own: the configured one is the daemon's.
    const std::string loop_port = report["env"]["BUILDER_PORT"];
    EXPECT_NE(loop_port, std::to_string(port));
    EXPECT_GT(std::stoul(loop_port), 0u);
    const auto ssh = recorded_env(testing::read_file(tools / "ssh.record"));
    EXPECT_EQ(ssh.count("MORVANE_API_KEY"), 0u);
    EXPECT_NE(ssh.at("args").find("-R 0.0.0.0:18840:./builder.sock "), std::string::npos);
    EXPECT_TRUE(ssh.at("args").ends_with("-- builder@tunnel.example.net"));
    const auto caffeinate = recorded_env(testing::read_file(tools / "caffeinate.record"));
    EXPECT_EQ(caffeinate.count("MORVANE_API_KEY"), 0u);
    EXPECT_TRUE(caffeinate.at("args").starts_with("-i -w "));

    // The daemon has ended: none of its children outlives it.
    for (const pid_t pid : {static_cast<pid_t>(report["pid"].get<int>()), static_cast<pid_t>(std::stoi(ssh.at("pid"))),
                            static_cast<pid_t>(std::stoi(caffeinate.at("pid")))}) {
        EXPECT_TRUE(testing::eventually([&] { return !alive(pid); })) << pid;
    }
}

TEST(BuilderRun, TheDaemonStartsTheBuilderChildrenWithoutTheApiKeyAndEndsThemWhenTerminated) { run_builder(false); }

TEST(BuilderRun, TheDefaultWorkDirectoryUnderTheHomeDirectoryPassesItsChecks) { run_builder(true); }

TEST(BuilderRun, ABuilderLoopThatDiesTakesItsTunnelAlongWithoutWaitingForATurn) { run_builder(false, true); }

TEST(BuilderRun, ADaemonKilledTakesItsChildrenAlongAndTheNextRemovesTheWallItLeft) {
    run_builder(false, false, true);
}

}  // namespace
}  // namespace morvane::host_core::builder
