// The Docker road end to end: the real executable, the control-plane stand-in and a real
// engine (podman serving the Docker Engine API). The control plane decides; the daemon
// makes, stops and removes the d-pod's networks and containers, and leaves them running
// when it stops.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/support/podman_host.hpp"
#include "host_core/support/as_user.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"
#include "support/registry.hpp"
#include "text/text.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PodmanEngine;
using test::TestRegistry;

// Short ids of the two assignments: what the container and network names are made of.
constexpr const char* POD = "e2epod000001";
constexpr const char* REFUSED = "e2epod000002";
constexpr const char* PLANTED = "e2epod000003";

class PodmanDaemon : public PodmanHost {
protected:
    void SetUp() override {
        PodmanHost::SetUp();
        remove_pods();
    }
    void TearDown() override {
        remove_pods();
        for (const auto& image : pushed_) podman.podman_quiet("rmi -f " + image);
        PodmanHost::TearDown();
    }

    // The test image put into `registry` as `repository` and taken out of the engine again,
    // so that only a pull brings it back; out of the engine again when the test ends.
    std::string push_to(const TestRegistry& registry, const std::string& repository) {
        const auto image = registry.host() + "/" + repository;
        pushed_.push_back(image);
        podman.podman("tag " + std::string(PodmanEngine::TEST_IMAGE) + " " + image);
        podman.podman("push --tls-verify=false --creds " + registry.login()->user + ":" + registry.login()->password +
                      " " + image);
        podman.podman("rmi " + image);
        return image;
    }

    std::vector<std::string> pushed_;

    void remove_pods() {
        for (std::string id : {POD, REFUSED, PLANTED}) remove_pod(id);
    }
};

TEST_F(PodmanDaemon, PodsFollowTheControlPlaneAndOutliveTheDaemon) {
    const std::string pod = POD;
    const std::string agent = "mv-dpod-" + pod + "-agent";
    const std::string sidecar = "mv-dpod-" + pod + "-sidecar";

    // Running: both networks and both containers, labelled, with their binds and caps; an
    // assignment of an owner this host does not accept is refused.
    auto refused = assignment(REFUSED, "running");
    refused.env_owner_user_id = "stranger";
    cp->set_assignments({assignment(pod, "running"), refused});
    auto status = run_once();
    EXPECT_EQ(status["rejected"], nlohmann::json::array({std::string(REFUSED) +
                                                         ": environment owner is not accepted by this host"}));
    // The last status of `--once` shows what the actions ended as, not the actions.
    EXPECT_EQ(status["applying"], nlohmann::json::array()) << status.dump(2);
    EXPECT_EQ(status["action_errors"], nlohmann::json::array()) << status.dump(2);
    EXPECT_TRUE(status["docker"]["api_version"].is_string()) << status.dump(2);
    // The refused one is listed once, under "rejected".
    ASSERT_EQ(status["assignments"].size(), 1u) << status.dump(2);
    EXPECT_EQ(status["assignments"][0]["id"], pod);
    EXPECT_EQ(status["assignments"][0]["agent_running"], true) << status.dump(2);
    EXPECT_EQ(status["assignments"][0]["sidecar_running"], true) << status.dump(2);
    EXPECT_EQ(state(agent), "running");
    EXPECT_EQ(state(sidecar), "running");
    EXPECT_TRUE(network_exists("mv-dpod-" + pod));
    EXPECT_TRUE(network_exists("mv-dpod-" + pod + "-egress"));
    EXPECT_EQ(state("mv-dpod-" + std::string(REFUSED) + "-agent"), "");
    auto inspected = nlohmann::json::parse(podman.podman("container inspect " + agent))[0];
    EXPECT_EQ(inspected["Config"]["Labels"]["morvane.dpod.assignment"], pod);
    EXPECT_EQ(inspected["Config"]["Labels"]["morvane.dpod.managed"], "true");
    EXPECT_EQ(inspected["HostConfig"]["ShmSize"], 2'147'483'648);
    std::vector<std::string> binds = inspected["HostConfig"]["Binds"];
    EXPECT_EQ(binds.size(), 3u);
    EXPECT_TRUE(fs::is_directory(root / "data" / ("env-" + pod) / "ai"));
    auto side = nlohmann::json::parse(podman.podman("container inspect " + sidecar))[0];
    EXPECT_EQ(side["HostConfig"]["NanoCpus"], 500'000'000);
    EXPECT_EQ(side["HostConfig"]["Memory"], 268'435'456);

    // The next turn finds everything in line: no errors, nothing to apply.
    status = run_once();
    EXPECT_EQ(status["action_errors"], nlohmann::json::array());
    EXPECT_EQ(status["applying"], nlohmann::json::array());
    EXPECT_EQ(status["assignments"][0]["agent_running"], true) << status.dump(2);

    // Stopped: both containers stop, the networks stay.
    cp->set_assignments({assignment(pod, "stopped")});
    status = run_once();
    EXPECT_EQ(status["applying"], nlohmann::json::array()) << status.dump(2);
    EXPECT_EQ(status["assignments"][0]["agent_running"], false) << status.dump(2);
    EXPECT_EQ(status["assignments"][0]["sidecar_running"], false) << status.dump(2);
    EXPECT_EQ(state(agent), "exited");
    EXPECT_EQ(state(sidecar), "exited");
    EXPECT_TRUE(network_exists("mv-dpod-" + pod));

    // Running again, and the daemon stopped by SIGTERM while they run: they keep running.
    cp->set_assignments({assignment(pod, "running")});
    {
        Hostd daemon(root, {"run"}, env());
        // Until its first turn has both running, or it ended (which fails below).
        while (!(state(agent) == "running" && state(sidecar) == "running") && !daemon.wait(100ms)) {
        }
        ASSERT_EQ(state(agent), "running") << daemon.out() << daemon.err();
        daemon.signal(SIGTERM);
        ASSERT_EQ(daemon.wait(60s), 0) << daemon.out() << daemon.err();
        EXPECT_NE(daemon.out().find("terminated; containers keep running"), std::string::npos) << daemon.out();
    }
    EXPECT_EQ(state(agent), "running");
    EXPECT_EQ(state(sidecar), "running");

    // Gone from the heartbeat: containers first, then the networks.
    cp->set_assignments({});
    status = run_once();
    EXPECT_EQ(status["applying"], nlohmann::json::array()) << status.dump(2);
    EXPECT_EQ(status["action_errors"], nlohmann::json::array()) << status.dump(2);
    EXPECT_EQ(state(agent), "");
    EXPECT_EQ(state(sidecar), "");
    EXPECT_FALSE(network_exists("mv-dpod-" + pod));
    EXPECT_FALSE(network_exists("mv-dpod-" + pod + "-egress"));
}

// In a sticky data directory another user (uid 65534) made an environment's directory
// first with a link to root's directory as its .ai, or put a link of theirs in another
// environment's place: neither agent is created, each error names the directory and its
// owner, and root's directory is never bound (nor anything made in it).
TEST_F(PodmanDaemon, AnEnvironmentDirectoryAnotherUserPlantedIsNeverBound) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    const fs::path data = root / "data";
    fs::permissions(root, fs::perms(0755));
    fs::create_directories(data);
    fs::permissions(data, fs::perms(01777));
    const fs::path secret = root / "root-only";
    fs::create_directories(secret);
    std::ofstream(secret / "key") << "root's secret\n";
    fs::permissions(secret, fs::perms(0700));
    const fs::path their_dir = data / ("env-" + std::string(POD));
    const fs::path their_link = data / ("env-" + std::string(PLANTED));
    ASSERT_TRUE(test::holds_as(65534, [&] {
        return ::mkdir(their_dir.c_str(), 0755) == 0 && ::symlink(secret.c_str(), (their_dir / "ai").c_str()) == 0 &&
               ::symlink(root.c_str(), their_link.c_str()) == 0;
    }));

    cp->set_assignments({assignment(POD, "running"), assignment(PLANTED, "running")});
    // The turn's actions end after its status is written: their errors are in the log.
    Hostd run(root, {"run", "--once"}, env());
    ASSERT_EQ(run.wait(300s), 0) << run.out() << run.err();
    const std::string log = run.out();
    for (const auto& [id, refusal] : {
             std::pair{std::string(POD), their_dir.string() + " is owned by uid 65534"},
             std::pair{std::string(PLANTED), their_link.string() + " is a symbolic link owned by uid 65534"},
         }) {
        SCOPED_TRACE(id);
        const fs::path ai = data / ("env-" + id) / "ai";
        EXPECT_NE(log.find("create " + ai.string() + " (" + refusal + ")"), std::string::npos) << log;
        EXPECT_EQ(state("mv-dpod-" + id + "-agent"), "");
    }
    EXPECT_TRUE(fs::is_symlink(their_dir / "ai")) << "the planted link is left as it was";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(secret)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"key"});
    EXPECT_FALSE(fs::exists(root / "ai")) << "a directory was made through the link";
}

// The agent was made over the daemon's own environment directory and stopped; the
// directory went (an operator's reset, a data directory on tmpfs after a reboot) and
// another user (uid 65534) made it again with a link to root's directory as its .ai. The
// next turn would only start the stopped agent: it refuses as a create does, and root's
// directory is never bound.
TEST_F(PodmanDaemon, AStoppedAgentIsNeverStartedOverAnEnvironmentDirectoryAnotherUserPlanted) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    const fs::path data = root / "data";
    fs::permissions(root, fs::perms(0755));
    fs::create_directories(data);
    fs::permissions(data, fs::perms(01777));
    const fs::path secret = root / "root-only";
    fs::create_directories(secret);
    std::ofstream(secret / "key") << "root's secret\n";
    fs::permissions(secret, fs::perms(0700));
    const std::string agent = "mv-dpod-" + std::string(POD) + "-agent";
    const fs::path env_dir = data / ("env-" + std::string(POD));

    cp->set_assignments({assignment(POD, "running")});
    run_once();
    ASSERT_EQ(state(agent), "running");
    ASSERT_FALSE(fs::is_symlink(env_dir / "ai"));
    podman.podman("stop -t 1 " + agent);
    ASSERT_NE(state(agent), "running");

    fs::remove_all(env_dir);
    ASSERT_TRUE(test::holds_as(65534, [&] {
        return ::mkdir(env_dir.c_str(), 0755) == 0 && ::symlink(secret.c_str(), (env_dir / "ai").c_str()) == 0;
    }));
    Hostd run(root, {"run", "--once"}, env());
    ASSERT_EQ(run.wait(300s), 0) << run.out() << run.err();
    const std::string log = run.out();
    EXPECT_NE(log.find("start " + agent), std::string::npos) << "the turn did try the start: " << log;
    EXPECT_NE(log.find("create " + (env_dir / "ai").string() + " (" + env_dir.string() + " is owned by uid 65534)"),
              std::string::npos)
        << log;
    EXPECT_NE(state(agent), "running");
    EXPECT_TRUE(fs::is_symlink(env_dir / "ai")) << "the planted link is left as it was";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(secret)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"key"});
}

// The assigned image lives in a registry that wants a login, which the control plane hands
// out with the publish settings: with a wrong password nothing starts and the daemon says
// why without showing the password; with the right one the pod runs.
TEST_F(PodmanDaemon, PullsTheAssignedImageWithThePublishCredentials) {
    TestRegistry registry(TestRegistry::Login{"carol", "carol-pw-5"});
    const auto image = push_to(registry, "dpod/box:1");

    const std::string pod = POD;
    auto a = assignment(pod, "running");
    a.image = image;
    cp->set_assignments({a});
    auto login = [&](const std::string& password) {
        dpod_record::HomeBuilderPublish publish;
        publish.docker_config_json = R"({"auths":{")" + registry.host() + R"(":{"auth":")" +
                                     text::base64("carol:" + password) + R"("}}})";
        cp->set_builder_publish(publish);
    };

    login("carol-wrong-pw");
    {
        Hostd run(root, {"run", "--once"}, env());
        ASSERT_EQ(run.wait(300s), 0) << run.out() << run.err();
        const auto out = run.out();
        EXPECT_NE(out.find("pull " + image + ": "), std::string::npos) << out;
        EXPECT_NE(out.find("; check the host's publish registry authorization or Docker login"), std::string::npos) << out;
        EXPECT_EQ(out.find("carol-wrong-pw"), std::string::npos) << out;
        // The last status names the actions that failed, and nothing as still applying.
        const auto status = nlohmann::json::parse(read_file(status_file()));
        EXPECT_EQ(status["applying"], nlohmann::json::array()) << status.dump(2);
        ASSERT_FALSE(status["action_errors"].empty()) << status.dump(2);
        EXPECT_NE(status["action_errors"][0].get<std::string>().find("pull " + image + ": "), std::string::npos)
            << status.dump(2);
        EXPECT_EQ(status["assignments"][0]["agent_running"], false) << status.dump(2);
    }
    EXPECT_EQ(state("mv-dpod-" + pod + "-agent"), "");

    login("carol-pw-5");
    run_once();
    EXPECT_EQ(state("mv-dpod-" + pod + "-agent"), "running");
    EXPECT_EQ(state("mv-dpod-" + pod + "-sidecar"), "running");
    EXPECT_TRUE(podman.try_podman("image exists " + image).has_value());
}

// docker_host names the engine's socket in a directory of root's where everyone may add
// names (mode 1777). During the turn, as the daemon's pull starts the docker program, the
// engine's socket goes (a restart) and uid 65534 binds a listener at its name. The program,
// which has the registry login, pulls from the engine the daemon checked, through a name only
// it holds, and 65534's listener is sent nothing: not the registry's user and password, not a
// request. The daemon's own next requests are refused, and the status names the listener.
TEST_F(PodmanDaemon, TheDockerProgramNeverReachesAListenerAnotherUserBindsAtTheEnginesName) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    fs::permissions(root, fs::perms(0755));
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    const fs::path socket = shared / "docker.sock";
    fs::create_hard_link(podman.socket(), socket);  // the engine's socket, named there too

    TestRegistry registry(TestRegistry::Login{"dave", "dave-pw-9"});
    const auto image = push_to(registry, "dpod/cli:1");
    fs::create_directories(root / "home/.docker");
    std::ofstream(root / "home/.docker/config.json")
        << R"({"auths":{")" << registry.host() << R"(":{"auth":")" << text::base64("dave:dave-pw-9") << R"("}}})";
    std::ofstream(root / "home/.morvane/host/config.toml")
        << "api_base = \"" << cp->base_url() << "\"\nname = \"e2e\"\nroles = [\"dpod\"]\n"
        << "docker_host = \"unix://" << socket.string() << "\"\ndata_dir = \"" << (root / "data").string()
        << "\"\nbackup_interval_mins = 0\n[builder]\nallowed = false\n";

    // uid 65534's listener, and the docker program as the daemon finds it on PATH, which lets
    // them in first.
    const fs::path record = root / "listener";
    fs::create_directories(record);
    fs::permissions(record, fs::perms(0777));
    std::ofstream(record / "listen.py") << R"(import os, socket, sys
path, log, pidfile = sys.argv[1:4]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(16)
with open(pidfile + ".new", "w") as f:
    f.write(str(os.getpid()))
os.rename(pidfile + ".new", pidfile)
while True:
    c, _ = s.accept()
    c.settimeout(1)
    try:
        data = c.recv(65536)
    except OSError:
        data = b""
    with open(log, "a") as f:
        f.write("connection %d bytes %r\n" % (len(data), data[:40]))
    c.close()
)";
    struct StopListener {
        fs::path pidfile;
        ~StopListener() {
            const std::string pid = read_file(pidfile);
            if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
        }
    } stop{record / "pid"};
    const fs::path programs = root / "programs";
    fs::create_directories(programs);
    std::ofstream(programs / "docker") << fmt::format(R"(#!/bin/sh
if [ ! -e {0}/pid ]; then
    rm -f {1}
    setsid -f /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 {0}/listen.py {1} {0}/log {0}/pid \
        </dev/null >/dev/null 2>&1
    while [ ! -e {0}/pid ]; do sleep 0.05; done
fi
exec /usr/local/bin/docker "$@"
)",
                                                      record.string(), socket.string());
    fs::permissions(programs / "docker", fs::perms(0755));

    auto a = assignment(POD, "running");
    a.image = image;
    cp->set_assignments({a});
    Hostd run(root, {"run", "--once"}, {env()[0], "PATH=" + programs.string() + ":/usr/bin:/bin"});
    ASSERT_EQ(run.wait(300s), 0) << run.out() << run.err();

    // The attack happened: their listener holds the name.
    ASSERT_TRUE(fs::exists(record / "pid")) << run.out();
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // The program pulled, with the login, from the engine.
    EXPECT_TRUE(podman.try_podman("image exists " + image).has_value()) << run.out();
    // Their listener was sent nothing: whatever connected to it saw who listens and left.
    std::istringstream said(read_file(record / "log"));
    for (std::string line; std::getline(said, line);) EXPECT_TRUE(line.starts_with("connection 0 bytes")) << line;
    // The status names why the turn's creates failed.
    const auto status = nlohmann::json::parse(read_file(status_file()));
    ASSERT_FALSE(status["action_errors"].empty()) << status.dump(2);
    const std::string refused = "connect to " + socket.string() + ": listened to by uid 65534, neither root nor this user";
    const std::string errors = status["action_errors"].dump();
    EXPECT_NE(errors.find(refused), std::string::npos) << status.dump(2);
    // The next pull through the program checked the socket again and did not start it.
    const std::string theirs = "pull " + image + ": socket " + socket.string() + " is owned by uid 65534";
    EXPECT_NE(run.out().find(theirs), std::string::npos) << run.out();
    EXPECT_EQ(state("mv-dpod-" + std::string(POD) + "-agent"), "");
}

// A registry that takes connections and never answers: a pull from it holds its create.
// The lines of the daemon's output that hold `text`.
std::string lines_with(const std::string& out, std::string_view text) {
    std::string found;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) found += line + "\n";
    }
    return found;
}

// Root's ~/.docker/config.json names a credential helper for the registry, and the helper
// of that name in a directory of root's on the daemon's PATH is uid 65534's file (`cp -a`
// or `mv` from their home keeps its owner) or a link of root's to it. The docker program
// looks the helper up on the PATH it is given: that directory is not on it, the log names
// the helper, and nothing of theirs runs as root, whatever the pull then makes of it.
TEST_F(PodmanDaemon, TheDockerProgramRunsNoCredentialHelperAnotherUserWrote) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    host_core::builder::testing::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path bin = dir / "bin";        // root's, 0755
    const fs::path theirs = dir / "theirs";  // uid 65534's
    const fs::path ran = dir / "ran";
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "a link of root's to their helper" : "their helper");
        fs::remove_all(bin);
        fs::remove_all(theirs);
        fs::remove(ran);
        fs::create_directories(bin);
        fs::create_directories(theirs);
        test::give_away(theirs);
        TestRegistry registry(TestRegistry::Login{"erin", "erin-pw-7"});
        const auto image = push_to(registry, "dpod/helper:1");
        const fs::path helper = (linked ? theirs : bin) / "docker-credential-theirs";
        std::ofstream(helper) << fmt::format(
            "#!/bin/sh\nid -u >> {}\necho '{{\"ServerURL\":\"{}\",\"Username\":\"erin\",\"Secret\":\"erin-pw-7\"}}'\n",
            ran.string(), registry.host());
        fs::permissions(helper, fs::perms(0755));
        test::give_away(helper);
        if (linked) fs::create_symlink(helper, bin / helper.filename());
        fs::create_directories(root / "home/.docker");
        std::ofstream(root / "home/.docker/config.json") << R"({"credHelpers":{")" << registry.host() << R"(":"theirs"}})";

        remove_pod(POD);
        auto a = assignment(POD, "running");
        a.image = image;
        cp->set_assignments({a});
        Hostd run(root, {"run", "--once"}, {env()[0], "PATH=" + bin.string() + ":/usr/local/bin:/usr/bin:/bin"});
        ASSERT_EQ(run.wait(300s), 0) << run.out() << run.err();
        EXPECT_FALSE(fs::exists(ran)) << "their helper ran as uid " << read_file(ran);
        const std::string refused = lines_with(run.out(), "path entry refused");
        EXPECT_NE(refused.find((bin / "docker-credential-theirs").string()), std::string::npos) << run.out();
    }
}

// The docker program reads its logins, its credential helpers' names and where a login is
// saved from config.json in ~/.docker or DOCKER_CONFIG. One another user could have
// written (a link of root's to their file, or their file moved into root's directory,
// which keeps its owner) holds the only login the registry takes: the program runs without
// it, the pull fails, and the log and the pull's error name the file and why.
TEST_F(PodmanDaemon, TheDockerProgramReadsNoSettingsFileAnotherUserCouldHaveWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    host_core::builder::testing::TempDir dir;
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path theirs = dir / "theirs";
    const fs::path config_dir = dir / "docker-config";  // root's, 0755
    for (const bool by_variable : {false, true}) {
        SCOPED_TRACE(by_variable ? "their file in DOCKER_CONFIG" : "a link of root's to their file in ~/.docker");
        fs::remove_all(theirs);
        fs::remove_all(config_dir);
        fs::remove_all(root / "home/.docker");
        fs::create_directories(theirs);
        test::give_away(theirs);
        TestRegistry registry(TestRegistry::Login{"frank", "frank-pw-3"});
        const auto image = push_to(registry, "dpod/settings:1");
        const std::string settings = std::string(R"({"auths":{")") + registry.host() + R"(":{"auth":")" +
                                     text::base64("frank:frank-pw-3") + R"("}}})";
        std::vector<std::string> extra{env()[0], "PATH=/usr/local/bin:/usr/bin:/bin"};
        fs::path file;
        if (by_variable) {
            fs::create_directories(config_dir);
            file = config_dir / "config.json";
            std::ofstream(file) << settings;
            test::give_away(file);
            extra.push_back("DOCKER_CONFIG=" + config_dir.string());
        } else {
            file = theirs;
            std::ofstream(theirs / "config.json") << settings;
            test::give_away(theirs / "config.json");
            fs::create_directories(root / "home/.docker");
            fs::create_symlink(theirs / "config.json", root / "home/.docker/config.json");
        }
        remove_pod(POD);
        auto a = assignment(POD, "running");
        a.image = image;
        cp->set_assignments({a});
        Hostd run(root, {"run", "--once"}, extra);
        ASSERT_EQ(run.wait(300s), 0) << run.out() << run.err();
        EXPECT_FALSE(podman.try_podman("image exists " + image).has_value()) << "pulled with their login";
        const std::string why = file.string() + " is owned by uid 65534";
        EXPECT_NE(lines_with(run.out(), "docker settings refused").find(why), std::string::npos) << run.out();
        const auto status = nlohmann::json::parse(read_file(status_file()));
        const std::string errors = status["action_errors"].dump();
        EXPECT_NE(errors.find("the docker program ran without its settings: "), std::string::npos) << errors;
        EXPECT_NE(errors.find(why), std::string::npos) << errors;
    }
}

struct SilentRegistry {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;

    SilentRegistry() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("silent registry");
        }
        port = ntohs(address.sin_port);
    }
    ~SilentRegistry() { ::close(fd); }
    std::string image() const { return "127.0.0.1:" + std::to_string(port) + "/dpod/held:1"; }
};

// However a signal ends `run` (Ctrl-C, SIGTERM, SIGHUP; `--once`'s own end is shown above),
// the last status it writes shows what each container action it started ended as, and
// the containers as Docker shows them then. Stopped a second after the first "applying" line, while the d-pod's
// image is pulled from a registry that never answers: the networks are made, the
// sidecar's create is stopped before it ended and the agent's never began; nothing is left as
// applying and nothing runs. Stopped after the actions ended: the pod runs, and says so.
TEST_F(PodmanDaemon, TheLastStatusShowsWhatEachActionEndedAsHoweverRunEnds) {
    SilentRegistry registry;
    const std::string pod = POD;
    const std::string agent = "mv-dpod-" + pod + "-agent";
    const std::string sidecar = "mv-dpod-" + pod + "-sidecar";
    struct Case {
        const char* name;
        bool once;
        int signo;
        bool held;  // the agent's image is pulled from the silent registry
        bool group = false;  // the signal goes to the process group, as a terminal sends it
    };
    const Case cases[] = {
        {"Ctrl-C to run --once", true, SIGINT, true},
        {"Ctrl-C to run", false, SIGINT, true},
        {"SIGTERM to run", false, SIGTERM, true},
        {"SIGHUP to run --once", true, SIGHUP, true},
        {"Ctrl-C at the terminal, to run's process group", false, SIGINT, true, true},
        {"Ctrl-C to run after the actions ended", false, SIGINT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remove_pods();
        fs::remove(status_file());
        auto a = assignment(pod, "running");
        if (c.held) a.image = registry.image();
        cp->set_assignments({a});
        std::vector<std::string> args{"run"};
        if (c.once) args.push_back("--once");
        // A group of its own, as a terminal's foreground job, for the signal to the group.
        auto run = std::make_unique<Hostd>(root, args, env(), [] { return ::setpgid(0, 0) == 0; });
        if (c.held) {
            // The actions before the sidecar's create (its networks) take their own time on a busy
            // engine: the signal waits until the held pull is the action under way. A `--once` turn
            // whose network create the engine failed for a host interface another test's engine
            // removed meanwhile (PodmanEngine::lost_interface) ends without it and is run again, as
            // the daemon's next turn would be.
            const auto held_create = "applying action=\"create " + sidecar + " from " + registry.image();
            for (int attempt = 1;; ++attempt) {
                for (int i = 0; i < 6000 && run->out().find(held_create) == std::string::npos; ++i) {
                    if (run->wait(10ms)) break;
                }
                if (attempt == 3 || run->out().find(held_create) != std::string::npos ||
                    !test::PodmanEngine::lost_interface(run->out() + run->err())) {
                    break;
                }
                remove_pods();
                fs::remove(status_file());
                run = std::make_unique<Hostd>(root, args, env(), [] { return ::setpgid(0, 0) == 0; });
            }
            ASSERT_NE(run->out().find(held_create), std::string::npos) << run->out() << run->err();
            std::this_thread::sleep_for(1s);
            ASSERT_FALSE(run->wait(0ms)) << "the pull is held: " << run->out();
        } else {
            while (!(state(agent) == "running" && state(sidecar) == "running") && !run->wait(100ms)) {
            }
            ASSERT_EQ(state(sidecar), "running") << run->out() << run->err();
        }
        if (c.group) {
            run->signal_group(c.signo);
        } else {
            run->signal(c.signo);
        }
        ASSERT_EQ(run->wait(60s), 0) << run->out() << run->err();

        const auto status = nlohmann::json::parse(read_file(status_file()));
        EXPECT_EQ(status["applying"], nlohmann::json::array()) << status.dump(2);
        ASSERT_EQ(status["assignments"].size(), 1u) << status.dump(2);
        if (c.held) {
            const auto create = [&](const std::string& name) { return "create " + name + " from " + registry.image(); };
            EXPECT_EQ(status["action_errors"], nlohmann::json::array({create(sidecar) + ": stopped before it ended",
                                                                      create(agent) + ": stopped before it began"}))
                << status.dump(2);
            EXPECT_EQ(status["assignments"][0]["sidecar_running"], false) << status.dump(2);
            EXPECT_EQ(run->out().find("applying action=\"" + create(agent)), std::string::npos) << run->out();
            EXPECT_TRUE(network_exists("mv-dpod-" + pod + "-egress")) << "the actions before the stop ended";
            EXPECT_EQ(state(sidecar), "");
        } else {
            EXPECT_EQ(status["action_errors"], nlohmann::json::array()) << status.dump(2);
            EXPECT_EQ(status["assignments"][0]["agent_running"], true) << status.dump(2);
            EXPECT_EQ(status["assignments"][0]["sidecar_running"], true) << status.dump(2);
        }
    }
}

}  // namespace
}  // namespace morvane::e2e
