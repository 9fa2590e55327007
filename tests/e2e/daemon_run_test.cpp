// `run` and `status` as a user runs them: the real executable in a fresh HOME against the
// control-plane stand-in on the loopback interface.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control_plane/control_plane.hpp"
#include "e2e/support/hostd.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_plane::Answer;
using control_plane::ControlPlane;

struct DaemonRun : ::testing::Test {
    fs::path root;
    std::unique_ptr<ControlPlane> cp;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "morvane-e2e-run-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "home");
    }
    void TearDown() override {
        cp.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path host_dir() const { return root / "home" / ".morvane" / "host"; }
    fs::path status_file() const { return host_dir() / "status.json"; }

    void start_control_plane(bool tls = false) {
        auto started = ControlPlane::start({.api_key = "e2e-key", .tls = tls});
        ASSERT_TRUE(started.has_value()) << started.error().display();
        cp = std::move(*started);
        dpod_record::DpodHost host;
        host.id = "host-e2e";
        host.owner_user_id = "owner";
        cp->set_host(host);
    }
    // A builder-only host pointed at the stand-in, as `config init` writes it.
    void configure() {
        Hostd init(root, {"config", "init", "--api-base", cp->base_url(), "--name", "e2e", "--dpods", "false",
                          "--builder-allowed", "false"},
                   {});
        ASSERT_EQ(init.wait(), 0) << init.err();
    }
    std::vector<std::string> env(std::vector<std::string> more = {}) const {
        more.push_back("MORVANE_API_KEY=e2e-key");
        return more;
    }
};

TEST_F(DaemonRun, OnceOnABuilderOnlyHostWritesTheStatus) {
    start_control_plane();
    configure();
    Hostd run(root, {"run", "--once"}, env());
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_EQ(run.err(), "");
    ASSERT_EQ(cp->requests().size(), 1u);
    EXPECT_EQ(cp->requests()[0].header("authorization"), "Bearer e2e-key");
    auto text = read_file(status_file());
    EXPECT_NE(text.find(R"("host_id": "host-e2e")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("last_error": null)"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"("last_success_ms": null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("name": "e2e")"), std::string::npos) << text;

    Hostd status(root, {"status"}, {});
    ASSERT_EQ(status.wait(), 0) << status.err();
    EXPECT_EQ(status.out(), text + "\n");
}

TEST_F(DaemonRun, ControlPlaneErrorIsRecordedAndTheRunStillSucceeds) {
    start_control_plane();
    configure();
    cp->script(Answer::error(503, std::string(2000, 'z')));
    Hostd run(root, {"run", "--once"}, env());
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    auto out = run.out();
    EXPECT_NE(out.find("host tick failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("e2e-key"), std::string::npos) << "the API key never reaches the log";
    auto text = read_file(status_file());
    EXPECT_NE(text.find(R"("last_error": "heartbeat returned 503 Service Unavailable: )" + std::string(500, 'z') + "\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("last_success_ms": null)"), std::string::npos) << text;
}

TEST_F(DaemonRun, SigtermEndsTheRunAndLeavesContainersAlone) {
    start_control_plane();
    configure();
    Hostd run(root, {"run"}, env());
    for (int i = 0; i < 500 && !fs::exists(status_file()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(status_file())) << run.out() << run.err();
    run.signal(SIGTERM);
    ASSERT_EQ(run.wait(20s), 0) << run.out() << run.err();
    EXPECT_NE(run.out().find("terminated; containers keep running"), std::string::npos) << run.out();
}

// Two daemons with one configuration would heartbeat and reconcile as the same host: the
// second `run` is refused while the first lives, however the configuration is named, the
// other commands go on working beside it, and a daemon killed outright leaves nothing that
// keeps the next one out.
TEST_F(DaemonRun, ASecondRunOfTheSameConfigurationIsRefusedUntilTheFirstEnds) {
    start_control_plane();
    configure();
    const fs::path config = host_dir() / "config.toml";
    Hostd first(root, {"run"}, env());
    for (int i = 0; i < 500 && !fs::exists(status_file()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(status_file())) << first.out() << first.err();

    const std::string same_file = (host_dir() / "." / "config.toml").string();
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"run"}, {"run", "--once"}, {"--config", same_file, "run", "--once"}}) {
        Hostd second(root, args, env());
        ASSERT_EQ(second.wait(), 1) << second.out() << second.err();
        const std::string named = args.front() == "--config" ? same_file : config.string();
        EXPECT_EQ(second.err(), "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) +
                                    ") holds " + named + "\n");
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"config", "show"}}) {
        Hostd other(root, args, env());
        EXPECT_EQ(other.wait(), 0) << args.front() << ": " << other.err();
    }
    EXPECT_FALSE(first.wait(10ms)) << "the first daemon ended: " << first.err();

    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(20s), 128 + SIGKILL);
    Hostd next(root, {"run", "--once"}, env());
    EXPECT_EQ(next.wait(), 0) << next.out() << next.err();
}

TEST_F(DaemonRun, StalledControlPlaneFailsAfterTheClientTimeout) {
    start_control_plane();
    configure();
    cp->script(Answer::stall_before_head(20s));
    auto started = std::chrono::steady_clock::now();
    Hostd run(root, {"run", "--once"}, env({"MORVANE_HOSTD_HEARTBEAT_TIMEOUT_MS=700"}));
    ASSERT_EQ(run.wait(), 0) << run.out() << run.err();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 700ms);
    auto text = read_file(status_file());
    EXPECT_NE(text.find(R"("last_error": "send host heartbeat ()"), std::string::npos) << text;
    EXPECT_NE(text.find("timed out"), std::string::npos) << text;
}

TEST_F(DaemonRun, TlsControlPlaneIsTrustedThroughSslCertFileOnly) {
    start_control_plane(true);
    configure();
    auto ca = root / "ca.pem";
    std::ofstream(ca) << cp->ca_cert_pem();

    Hostd trusted(root, {"run", "--once"}, env({"SSL_CERT_FILE=" + ca.string()}));
    ASSERT_EQ(trusted.wait(), 0) << trusted.out() << trusted.err();
    auto good = read_file(status_file());
    EXPECT_NE(good.find(R"("last_error": null)"), std::string::npos) << good;
    EXPECT_NE(good.find(R"("host_id": "host-e2e")"), std::string::npos) << good;

    Hostd untrusted(root, {"run", "--once"}, env());
    ASSERT_EQ(untrusted.wait(), 0) << untrusted.out() << untrusted.err();
    auto bad = read_file(status_file());
    EXPECT_NE(bad.find(R"("last_error": "send host heartbeat ()"), std::string::npos) << bad;
    EXPECT_NE(bad.find("certificate"), std::string::npos) << bad;
}

// Without a configuration the file to name is the configuration, with the command that
// writes one; with one but before any turn, the status file.
TEST_F(DaemonRun, StatusBeforeAnyRunNamesTheMissingFile) {
    const std::string missing = " (No such file or directory (os error 2))";
    const fs::path other = root / "other dir" / "host.toml";
    Hostd status(root, {"status"}, {});
    ASSERT_EQ(status.wait(), 1);
    EXPECT_EQ(status.err(), "morvane-hostd: read host config " + (host_dir() / "config.toml").string() + missing +
                                "; write one with `morvane-hostd config init`\n");
    EXPECT_EQ(status.out(), "");
    Hostd named(root, {"status", "--config", other.string()}, {});
    ASSERT_EQ(named.wait(), 1);
    EXPECT_EQ(named.err(), "morvane-hostd: read host config " + other.string() + missing +
                               "; write one with `morvane-hostd --config '" + other.string() + "' config init`\n");

    start_control_plane();
    configure();
    Hostd before_run(root, {"status"}, {});
    ASSERT_EQ(before_run.wait(), 1);
    EXPECT_EQ(before_run.err(), "morvane-hostd: read " + status_file().string() + " (No such file or directory)\n");
}

TEST_F(DaemonRun, DpodHostWithoutADockerSocketStopsAtTheConnection) {
    start_control_plane();
    configure();
    Hostd set(root, {"config", "set", "--dpods", "true"}, {});
    ASSERT_EQ(set.wait(), 0) << set.err();
    Hostd run(root, {"run", "--once"}, env({"DOCKER_HOST=unix://" + (root / "no-docker.sock").string()}));
    ASSERT_EQ(run.wait(), 1) << run.out() << run.err();
    EXPECT_EQ(run.err(), "morvane-hostd: connect to Docker (socket " + (root / "no-docker.sock").string() +
                             " does not exist: it is named by DOCKER_HOST)\n");
    EXPECT_TRUE(cp->requests().empty());
}

}  // namespace
}  // namespace morvane::e2e
