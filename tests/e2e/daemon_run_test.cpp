// `run` and `status` as a user runs them: the real executable in a fresh HOME against the
// control-plane stand-in on the loopback interface.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "control_plane/control_plane.hpp"
#include "e2e/support/hostd.hpp"
#include "support/planter.hpp"
#include "support/podman.hpp"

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
        fs::permissions(root, fs::perms(0755));  // another user reaches the shared directories in it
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
    EXPECT_NE(text.find(R"("last_error": "heartbeat returned 503 Service Unavailable: )" + std::string(500, 'z') +
                            "… (2000 bytes)\""),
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
// second `run` is refused while the first lives, however the configuration is named (the
// same path, a path through a linked directory and "..", a symbolic or a hard link from
// another directory, a link to the file that `config set` has replaced meanwhile), and so
// is a second configuration file in the same directory, which would share the state
// files. The other commands go on working beside it, and a daemon killed outright leaves
// nothing that keeps the next one out.
TEST_F(DaemonRun, ASecondRunOfTheSameConfigurationIsRefusedUntilTheFirstEnds) {
    start_control_plane();
    configure();
    const fs::path config = host_dir() / "config.toml";
    Hostd first(root, {"run"}, env());
    for (int i = 0; i < 500 && !fs::exists(status_file()); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(status_file())) << first.out() << first.err();

    const fs::path other = root / "other";
    fs::create_directories(other);
    fs::create_directories(host_dir() / "sub");
    const std::string holds = "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) + ") holds ";
    struct Way {
        const char* what;
        std::function<fs::path()> name;  // the --config value; empty: the default
        std::string refused;             // what the message says is held
    };
    const Way ways[] = {
        {"the default path", [] { return fs::path(); }, config.string()},
        {"the same file through \".\"", [&] { return host_dir() / "." / "config.toml"; },
         (host_dir() / "." / "config.toml").string()},
        {"a path through a linked directory and \"..\"",
         [&] {
             fs::create_directory_symlink(host_dir() / "sub", other / "sub");
             return other / "sub" / ".." / "config.toml";
         },
         (other / "sub" / ".." / "config.toml").string()},
        {"a symbolic link in another directory",
         [&] {
             fs::create_symlink(config, other / "link.toml");
             return other / "link.toml";
         },
         (other / "link.toml").string()},
        {"a hard link in another directory",
         [&] {
             fs::create_hard_link(config, other / "hard.toml");
             return other / "hard.toml";
         },
         (other / "hard.toml").string()},
        {"another configuration file in the same directory",
         [&] {
             fs::copy_file(config, host_dir() / "second.toml");
             return host_dir() / "second.toml";
         },
         "the state directory " + fs::canonical(host_dir()).string()},
        {"a link to the file `config set` replaced meanwhile",
         [&] {
             Hostd set(root, {"config", "set", "--max-dpods", "2"}, {});
             EXPECT_EQ(set.wait(), 0) << set.err();
             fs::create_directories(root / "third");
             fs::create_symlink(config, root / "third" / "config.toml");
             return root / "third" / "config.toml";
         },
         (root / "third" / "config.toml").string()},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        const fs::path name = way.name();
        // Plain `run` too for the default path; the refusal comes before anything else.
        for (const bool once : {false, true}) {
            if (!once && !name.empty()) continue;
            std::vector<std::string> args;
            if (!name.empty()) args = {"--config", name.string()};
            args.push_back("run");
            if (once) args.push_back("--once");
            Hostd second(root, args, env());
            ASSERT_EQ(second.wait(), 1) << second.out() << second.err();
            EXPECT_EQ(second.err(), holds + way.refused + "\n");
        }
    }
    for (const auto& args : std::vector<std::vector<std::string>>{{"status"}, {"config", "show"}}) {
        Hostd other_command(root, args, env());
        EXPECT_EQ(other_command.wait(), 0) << args.front() << ": " << other_command.err();
    }
    EXPECT_FALSE(first.wait(10ms)) << "the first daemon ended: " << first.err();

    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(20s), 128 + SIGKILL);
    Hostd next(root, {"run", "--once"}, env());
    EXPECT_EQ(next.wait(), 0) << next.out() << next.err();
}

// The configuration lies in a sticky directory everyone may write, as /tmp is, and uid
// 65534 got there first. A lock file they made and hold refuses `run` at once, naming the
// file and its owner rather than their process; a status.json or backups.json they made
// is never read: `status` refuses it, and the daemon neither shows their records nor
// stops backing up for them, and writes its own status.json, private to it.
TEST_F(DaemonRun, FilesAnotherUserPlantedInASharedDirectoryAreRefused) {
    start_control_plane();
    const std::string future = R"({"env-1": {"environment_id": "env-1", "ai_dir": "/x", "last_attempt_ms": 4102444800000,)"
                               R"( "last_success_ms": 4102444800000, "last_snapshot": "deadbeef"}})";
    const std::string forged_status = R"({"host_id": "forged", "backups": []})";
    struct Case {
        test::Planter::File planted;
        std::string refusal;  // of `run --once`; empty: it runs
    };
    const Case cases[] = {
        {{"config.toml.lock", "", true}, "lock {dir}/config.toml.lock (owned by uid 65534)"},
        {{"run.lock", "", true}, "lock {dir}/run.lock (owned by uid 65534)"},
        {{"backups.json", future}, ""},
        {{"status.json", forged_status}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted.name);
        const fs::path shared = root / ("shared-" + c.planted.name);
        fs::create_directories(shared);
        ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
        const fs::path config = shared / "config.toml";
        Hostd init(root, {"--config", config.string(), "config", "init", "--api-base", cp->base_url(), "--dpods",
                          "false", "--builder-allowed", "false"},
                   {});
        ASSERT_EQ(init.wait(), 0) << init.err();
        test::Planter planter(shared, {c.planted});
        ASSERT_TRUE(planter.planted());
        const fs::path planted = shared / c.planted.name;

        const auto started = std::chrono::steady_clock::now();
        Hostd run(root, {"--config", config.string(), "run", "--once"}, env());
        const auto status = run.wait(30s);
        ASSERT_TRUE(status) << "run --once did not end";
        if (!c.refusal.empty()) {
            EXPECT_EQ(*status, 1);
            std::string refusal = c.refusal;
            refusal.replace(refusal.find("{dir}"), 5, shared.string());
            EXPECT_EQ(run.err(), "morvane-hostd: " + refusal + "\n");
            EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
            EXPECT_TRUE(cp->requests().empty()) << "a refused run sent a heartbeat";
        } else {
            EXPECT_EQ(*status, 0) << run.err();
            const std::string status_text = read_file(shared / "status.json");
            EXPECT_NE(status_text.find(R"("host_id": "host-e2e")"), std::string::npos) << status_text;
            EXPECT_NE(status_text.find(R"("backups": [])"), std::string::npos) << status_text;
            EXPECT_EQ(status_text.find("deadbeef"), std::string::npos) << status_text;
            struct stat st {};
            ASSERT_EQ(::stat((shared / "status.json").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            Hostd shown(root, {"--config", config.string(), "status"}, {});
            EXPECT_EQ(shown.wait(), 0) << shown.err();
            EXPECT_EQ(shown.out(), status_text + "\n");
        }
        if (c.planted.name == "backups.json") {
            EXPECT_NE(run.out().find(fmt::format("untrusted backup state; it is neither read nor written path={} "
                                                 "error=\"read {} (owned by uid 65534)\"",
                                                 planted.string(), planted.string())),
                      std::string::npos)
                << run.out();
            EXPECT_EQ(read_file(planted), c.planted.content);
        }
        if (c.planted.name != "status.json") {
            struct stat st {};
            ASSERT_EQ(::stat(planted.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, test::Planter::NOBODY);
            EXPECT_EQ(st.st_mode & 07777, 0666u);
        }
    }

    // What `status` finds when another user's status.json stands there.
    const fs::path shared = root / "shared-status-only";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    test::Planter planter(shared, {{"status.json", forged_status}});
    ASSERT_TRUE(planter.planted());
    Hostd status(root, {"--config", (shared / "config.toml").string(), "status"}, {});
    EXPECT_EQ(status.wait(), 1);
    EXPECT_EQ(status.err(), "morvane-hostd: read " + (shared / "status.json").string() + " (owned by uid 65534)\n");
    EXPECT_EQ(status.out(), "");
}

// Over several turns of a running daemon, another user (uid 65534) tries every millisecond
// to make, replace, open and lock the files the daemon holds in the shared directory of its
// configuration. None of it ever succeeds, and the daemon goes on turning and writing a
// status that `status` reads.
TEST_F(DaemonRun, ASquatterInTheSharedDirectoryNeverGetsTheDaemonsFiles) {
    start_control_plane();
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path config = shared / "config.toml";
    Hostd init(root, {"--config", config.string(), "config", "init", "--api-base", cp->base_url(), "--dpods", "false",
                      "--builder-allowed", "false"},
               {});
    ASSERT_EQ(init.wait(), 0) << init.err();
    std::string text = read_file(config);
    text.replace(text.find("interval_secs = 15"), 18, "interval_secs = 5");  // the shortest turn
    std::ofstream(config) << text;
    Hostd run(root, {"--config", config.string(), "run"}, env());
    for (int i = 0; i < 500 && !fs::exists(shared / "status.json"); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(shared / "status.json")) << run.out() << run.err();
    const std::size_t turns_before = cp->requests().size();

    const fs::path report = root / "squatter.txt";
    const pid_t squatter = ::fork();
    if (squatter == 0) {
        const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                "-c", R"(
import fcntl, os, sys, time
d, end = sys.argv[1], time.monotonic() + float(sys.argv[2])
names = ["status.json", "config.toml.lock", "run.lock"]
mine = os.path.join(d, ".squat")
tries, events = 0, set()
while time.monotonic() < end:
    for n in names:
        p = os.path.join(d, n)
        tries += 1
        try:
            os.close(os.open(p, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o666))
            events.add("created " + n)
        except OSError:
            pass
        try:
            fd = os.open(p, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
            events.add("opened " + n)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                events.add("locked " + n)
            except OSError:
                pass
            os.close(fd)
        except OSError:
            pass
        try:
            with open(mine, "w") as f:
                f.write("{}")
            os.rename(mine, p)
            events.add("replaced " + n)
        except OSError:
            pass
    time.sleep(0.001)
print(tries)
for e in sorted(events):
    print(e)
)",
                shared.c_str(), "12", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(squatter, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(squatter, &status, 0), squatter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(report);

    const std::string said = read_file(report);
    const std::size_t tries = std::stoul(said);
    EXPECT_GT(tries, 1000u) << "the squatter hardly tried";
    EXPECT_EQ(said.substr(said.find('\n') + 1), "") << "what the squatter got:\n" << said;
    EXPECT_GE(cp->requests().size(), turns_before + 2) << "the daemon stopped turning";
    EXPECT_FALSE(run.wait(10ms)) << "the daemon ended: " << run.err();
    for (const char* name : {"status.json", "config.toml.lock", "run.lock"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((shared / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_uid, ::geteuid()) << name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
    Hostd shown(root, {"--config", config.string(), "status"}, {});
    EXPECT_EQ(shown.wait(), 0) << shown.err();
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(20s), 0) << run.err();
}

struct PodmanDaemonRun : DaemonRun {
    test::PodmanEngine& podman = test::PodmanEngine::shared();

    // A d-pod host on the shared engine, with its configuration at `config`.
    void write_dpod_config(const fs::path& config, const fs::path& data_dir) const {
        fs::create_directories(config.parent_path());
        std::ofstream(config) << "api_base = \"" << cp->base_url() << "\"\n"
                              << "name = \"e2e\"\n"
                              << "roles = [\"dpod\"]\n"
                              << "docker_host = \"" << podman.url() << "\"\n"
                              << "data_dir = \"" << data_dir.string() << "\"\n"
                              << "interval_secs = 5\n"
                              << "backup_interval_mins = 0\n"
                              << "[builder]\nallowed = false\n";
    }
};

// Two d-pod hosts sharing a data directory would create, back up and restore the same
// environments' directories: a second `run` whose data directory is the first one's
// (named through a link) or the first one's state directory is refused while the first
// runs, and runs once it has gone.
TEST_F(PodmanDaemonRun, ADataDirectoryBelongsToOneRunAtATime) {
    start_control_plane();
    const fs::path data = root / "data";
    const fs::path first_config = root / "first" / "config.toml";
    write_dpod_config(first_config, data);
    Hostd first(root, {"--config", first_config.string(), "run"}, env());
    const fs::path first_status = first_config.parent_path() / "status.json";
    for (int i = 0; i < 1000 && !fs::exists(first_status); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(first_status)) << first.out() << first.err();
    EXPECT_TRUE(fs::exists(data)) << "the data directory is made when the run starts";

    fs::create_directory_symlink(data, root / "data-link");
    const std::string holds =
        "morvane-hostd: another morvane-hostd run (process " + std::to_string(first.pid()) + ") holds the data directory ";
    struct Case {
        const char* what;
        fs::path data_dir;
        fs::path refused;
    };
    const Case cases[] = {
        {"the same data directory through a link", root / "data-link", fs::canonical(data)},
        {"the first run's state directory", first_config.parent_path(), fs::canonical(first_config.parent_path())},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path config = root / fmt::format("second-{}", ++n) / "config.toml";
        write_dpod_config(config, c.data_dir);
        Hostd second(root, {"--config", config.string(), "run", "--once"}, env());
        ASSERT_EQ(second.wait(), 1) << second.out() << second.err();
        EXPECT_EQ(second.err(), holds + c.refused.string() + "\n");
    }
    EXPECT_FALSE(first.wait(10ms)) << "the first daemon ended: " << first.err();

    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(20s), 0) << first.err();
    Hostd next(root, {"--config", (root / "second-1" / "config.toml").string(), "run", "--once"}, env());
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
// writes one; with one but before any turn, that no turn has run and what writes the file.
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
    EXPECT_EQ(before_run.err(), "morvane-hostd: no turn has run yet, so there is no " + status_file().string() +
                                    ": `morvane-hostd run` writes it after each turn\n");
    EXPECT_EQ(before_run.out(), "");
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
