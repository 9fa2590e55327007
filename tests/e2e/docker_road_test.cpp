// The Docker road end to end: the real executable, the control-plane stand-in and a real
// engine (podman serving the Docker Engine API). The control plane decides; the daemon
// makes, stops and removes the d-pod's networks and containers, and leaves them running
// when it stops.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control_plane/control_plane.hpp"
#include "e2e/support/hostd.hpp"
#include "host_core/support/assignments.hpp"
#include "support/podman.hpp"
#include "support/registry.hpp"
#include "text/text.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_plane::ControlPlane;
using test::PodmanEngine;
using test::TestRegistry;

constexpr const char* API_KEY = "e2e-docker-key";
// Short ids of the two assignments: what the container and network names are made of.
constexpr const char* POD = "e2epod000001";
constexpr const char* REFUSED = "e2epod000002";

class PodmanDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "morvane-e2e-docker-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "home/.morvane/host");
        auto started = ControlPlane::start({.api_key = API_KEY});
        ASSERT_TRUE(started.has_value()) << started.error().display();
        cp = std::move(*started);
        host.id = "host-e2e";
        host.owner_user_id = "owner-e2e";
        host.name = "e2e";
        cp->set_host(host);
        std::ofstream(root / "home/.morvane/host/config.toml")
            << "api_base = \"" << cp->base_url() << "\"\n"
            << "name = \"e2e\"\n"
            << "roles = [\"dpod\"]\n"
            << "docker_host = \"" << podman.url() << "\"\n"
            << "data_dir = \"" << (root / "data").string() << "\"\n"
            << "interval_secs = 5\n"
            << "backup_interval_mins = 0\n"
            << "[builder]\nallowed = false\n";
        remove_pods();
    }
    void TearDown() override {
        remove_pods();
        cp.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void remove_pods() {
        for (std::string id : {POD, REFUSED}) {
            podman.podman_quiet("rm -f -t 0 mv-dpod-" + id + "-agent mv-dpod-" + id + "-sidecar");
            podman.podman_quiet("network rm -f mv-dpod-" + id + " mv-dpod-" + id + "-egress");
        }
    }

    dpod_record::DpodHostAssignment assignment(const std::string& id, const std::string& desired) const {
        auto a = host_core::test::admitted_assignment(host, id, "env-" + id);
        a.instance_name = "box";
        a.image = std::string(PodmanEngine::TEST_IMAGE);
        a.desired = desired;
        a.generation = 1;
        return a;
    }

    // One `run --once`: a turn, then the wait for the container actions it started.
    nlohmann::json run_once() {
        Hostd run(root, {"run", "--once"}, {std::string("MORVANE_API_KEY=") + API_KEY});
        auto status = run.wait(300s);
        EXPECT_EQ(status, 0) << run.out() << run.err();
        return nlohmann::json::parse(read_file(root / "home/.morvane/host/status.json"));
    }

    // "running", "exited", "created", or "" when there is no such container.
    std::string state(const std::string& name) const {
        auto out = podman.try_podman("container inspect --format '{{.State.Status}}' " + name).value_or("");
        while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
        return out;
    }
    bool network_exists(const std::string& name) const {
        return podman.try_podman("network inspect " + name).has_value();
    }

    PodmanEngine& podman = PodmanEngine::shared();
    fs::path root;
    std::unique_ptr<ControlPlane> cp;
    dpod_record::DpodHost host;  // the stand-in's record of this host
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
    EXPECT_EQ(status["applying"].size(), 4u) << status.dump(2);
    EXPECT_TRUE(status["docker"]["api_version"].is_string()) << status.dump(2);
    EXPECT_EQ(status["assignments"].size(), 2u);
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
    EXPECT_EQ(status["applying"], nlohmann::json::array({"stop " + sidecar, "stop " + agent}));
    EXPECT_EQ(state(agent), "exited");
    EXPECT_EQ(state(sidecar), "exited");
    EXPECT_TRUE(network_exists("mv-dpod-" + pod));

    // Running again, and the daemon stopped by SIGTERM while they run: they keep running.
    cp->set_assignments({assignment(pod, "running")});
    {
        Hostd daemon(root, {"run"}, {std::string("MORVANE_API_KEY=") + API_KEY});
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
    EXPECT_EQ(status["applying"].size(), 4u) << status.dump(2);
    EXPECT_EQ(state(agent), "");
    EXPECT_EQ(state(sidecar), "");
    EXPECT_FALSE(network_exists("mv-dpod-" + pod));
    EXPECT_FALSE(network_exists("mv-dpod-" + pod + "-egress"));
}

// The assigned image lives in a registry that wants a login, which the control plane hands
// out with the publish settings: with a wrong password nothing starts and the daemon says
// why without showing the password; with the right one the pod runs.
TEST_F(PodmanDaemon, PullsTheAssignedImageWithThePublishCredentials) {
    TestRegistry registry(TestRegistry::Login{"carol", "carol-pw-5"});
    const auto image = registry.host() + "/dpod/box:1";
    podman.podman("tag " + std::string(PodmanEngine::TEST_IMAGE) + " " + image);
    podman.podman("push --tls-verify=false --creds carol:carol-pw-5 " + image);
    podman.podman("rmi " + image);
    struct Untag {
        PodmanEngine& podman;
        std::string image;
        ~Untag() { podman.podman_quiet("rmi -f " + image); }
    } untag{podman, image};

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
        Hostd run(root, {"run", "--once"}, {std::string("MORVANE_API_KEY=") + API_KEY});
        ASSERT_EQ(run.wait(300s), 0) << run.out() << run.err();
        const auto out = run.out();
        EXPECT_NE(out.find("pull " + image + ": "), std::string::npos) << out;
        EXPECT_NE(out.find("; check the host's publish registry authorization or Docker login"), std::string::npos) << out;
        EXPECT_EQ(out.find("carol-wrong-pw"), std::string::npos) << out;
    }
    EXPECT_EQ(state("mv-dpod-" + pod + "-agent"), "");

    login("carol-pw-5");
    run_once();
    EXPECT_EQ(state("mv-dpod-" + pod + "-agent"), "running");
    EXPECT_EQ(state("mv-dpod-" + pod + "-sidecar"), "running");
    EXPECT_TRUE(podman.try_podman("image exists " + image).has_value());
}

}  // namespace
}  // namespace morvane::e2e
