// Applying plans to a real engine (podman serving the Docker Engine API).

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "dpod_record/naming.hpp"
#include "host_core/docker/executor.hpp"
#include "host_core/docker/home_relay_program.hpp"
#include "host_core/plan/plan.hpp"
#include "host_core/support/async.hpp"
#include "host_core/support/builder_support.hpp"
#include "support/podman.hpp"

namespace morvane::host_core::docker {
namespace {

using dpod_record::DpodHostAssignment;
using test::PodmanEngine;
using test::run_task;

// Drives the same observe, plan and apply sequence for each test against the shared podman engine.
// The two cleanup lists tie it together: they decide which observed objects the planner gets to
// see, and what is removed at the end.
class PodmanExecutor : public ::testing::Test {
protected:
    void SetUp() override {
        data_ = dir_.path();
        auto host = run_task(DockerHost::connect(podman.url()));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty docker pointer.
        ASSERT_TRUE(host.has_value()) << host.error().display();
        docker = *host;
        host_record.id = "host-1";
        host_record.owner_user_id = "owner-1";
    }
    void TearDown() override {
        // Containers go before networks, so that the networks are no longer in use. GoogleTest
        // runs this after a failed assertion too, and the quiet calls put up with names that were
        // never created or are already gone.
        for (const auto& name : cleanup_containers) podman.podman_quiet("rm -f -t 0 " + name);
        for (const auto& name : cleanup_networks) podman.podman_quiet("network rm -f " + name);
    }

    // Builds an assignment that belongs to the test host and differs from others by id and desired
    // state. The limits are kept small, and the tests look for these values again in what the
    // engine reports.
    DpodHostAssignment assignment(const std::string& id, const std::string& desired) {
        DpodHostAssignment a;
        a.id = id;
        a.host_id = host_record.id;
        a.host_owner_user_id = host_record.owner_user_id;
        a.environment_id = "env-" + id;
        a.env_owner_user_id = host_record.owner_user_id;
        a.instance_name = "box";
        a.image = std::string(PodmanEngine::TEST_IMAGE);
        a.desired = desired;
        a.generation = 3;
        a.relay_tailnet_name = "relay";
        a.home_tailnet_name = "home";
        a.tailnet_login_server = "https://login.example";
        a.bootstrap_nonce = "nonce";
        a.cpu_millis = 500;
        a.mem_mib = 64;
        // Registering the four derived names has two effects: TearDown removes the objects, and
        // owned() lets them through to the planner. Calling this again for the same id adds
        // repeats, which just repeat a quiet removal.
        cleanup_containers.push_back(dpod_record::agent_container_name(id));
        cleanup_containers.push_back(dpod_record::sidecar_container_name(id));
        cleanup_networks.push_back(dpod_record::private_network_name(id));
        cleanup_networks.push_back(dpod_record::egress_network_name(id));
        return a;
    }

    // Plans against what the engine holds now and applies the plan; gives its error texts.
    // A pass the engine failed for a host interface another test removed meanwhile (see
    // PodmanEngine::lost_interface) is planned and applied again, as the daemon's next turn
    // would do; `applied` holds the first pass's plan.
    std::vector<std::string> converge(const std::vector<DpodHostAssignment>& assignments,
                                      std::vector<std::string>* applied = nullptr) {
        // At most three passes are made. A pass is repeated only if one of its errors is a lost
        // interface; other errors are returned at once, and the third pass returns whatever it
        // got.
        for (int pass = 1;; ++pass) {
            auto errors = converge_once(assignments, pass == 1 ? applied : nullptr);
            if (pass == 3 || std::none_of(errors.begin(), errors.end(), PodmanEngine::lost_interface)) return errors;
        }
    }

    std::vector<std::string> converge_once(const std::vector<DpodHostAssignment>& assignments,
                                           std::vector<std::string>* applied) {
        // The engine is observed afresh in each pass, so a repeated pass plans around what the
        // failed one had already created.
        auto observed = run_task(docker->observe());
        if (!observed) throw std::runtime_error(observed.error().display());
        // Only this test's objects: the engine is shared with other suites' leftovers.
        std::erase_if(observed->containers, [&](const auto& c) { return !owned(c.name); });
        // Without this filter the planner would see managed objects that match no assignment here
        // and plan their removal, destroying what other tests are using.
        std::erase_if(observed->networks, [&](const auto& n) { return !owned(n.name); });
        auto steps = plan::plan(host_record, assignments, {}, plan::HostLimits{data_, 0, 0}, observed->containers,
                                observed->networks);
        // The summaries have to be taken before the steps are moved into apply_actions.
        if (applied) {
            applied->clear();
            for (const auto& s : steps) applied->push_back(plan::summary(s));
        }
        return run_task(apply_actions(std::move(steps), docker, std::nullopt));
    }

    bool owned(const std::string& name) const {
        return std::find(cleanup_containers.begin(), cleanup_containers.end(), name) != cleanup_containers.end() ||
               std::find(cleanup_networks.begin(), cleanup_networks.end(), name) != cleanup_networks.end();
    }

    nlohmann::json inspect(const std::string& what) {
        auto doc = nlohmann::json::parse(podman.podman(what));
        // The inspect commands print an array with one element per object. The first element is
        // returned, so callers can index fields directly.
        return doc.is_array() && !doc.empty() ? doc[0] : doc;
    }

    PodmanEngine& podman = PodmanEngine::shared();
    std::shared_ptr<DockerHost> docker;
    dpod_record::DpodHost host_record;
    builder::testing::TempDir dir_;
    std::filesystem::path data_;
    std::vector<std::string> cleanup_containers;
    std::vector<std::string> cleanup_networks;
};

// Takes one assignment through running, unchanged, stopped and gone, checking after each change
// both the steps planned and the state the engine reports.
TEST_F(PodmanExecutor, RunsStopsAndRemovesAPodAsItsAssignmentChanges) {
    const std::string id = "exec0001aaaa";
    std::vector<std::string> applied;

    // The argument is built before converge runs, so the names are already registered when the
    // observed objects are filtered.
    EXPECT_EQ(converge({assignment(id, "running")}, &applied), std::vector<std::string>{});
    EXPECT_EQ(applied.size(), 4u);

    const auto egress = inspect("network inspect mv-dpod-exec0001aaaa-egress");
    const auto priv = inspect("network inspect mv-dpod-exec0001aaaa");
    // An internal network has no way out to other networks. The private one must be internal and
    // the egress one must not be.
    EXPECT_EQ(priv["internal"], true);
    EXPECT_EQ(egress["internal"], false);
    EXPECT_EQ(priv["labels"]["morvane.dpod.assignment"], id);
    EXPECT_EQ(egress["labels"]["morvane.dpod.managed"], "true");

    const auto agent = inspect("container inspect mv-dpod-exec0001aaaa-agent");
    const auto sidecar = inspect("container inspect mv-dpod-exec0001aaaa-sidecar");
    EXPECT_EQ(agent["State"]["Running"], true);
    EXPECT_EQ(sidecar["State"]["Running"], true);
    EXPECT_EQ(agent["Config"]["Labels"]["morvane.dpod.role"], "agent");
    EXPECT_EQ(agent["Config"]["Labels"]["morvane.dpod.generation"], "3");
    EXPECT_EQ(sidecar["Config"]["Labels"]["morvane.dpod.environment"], "env-" + id);
    // 500 thousandths of a processor are 500 x 1,000,000 = 500,000,000 billionths, and 64 MiB are
    // 64 << 20 = 67,108,864 bytes.
    EXPECT_EQ(agent["HostConfig"]["NanoCpus"], 500'000'000);
    EXPECT_EQ(agent["HostConfig"]["Memory"], 64 << 20);
    EXPECT_EQ(agent["HostConfig"]["ShmSize"], 2'147'483'648);
    EXPECT_EQ(sidecar["HostConfig"]["NanoCpus"], 500'000'000);
    // 256 MiB: the sidecar's memory does not follow the 64 MiB of the assignment, although its
    // processor limit does equal the agent's.
    EXPECT_EQ(sidecar["HostConfig"]["Memory"], 268'435'456);
    // The relay in the sidecar runs with as many open files as the cluster relay may use.
    const auto limits = podman.podman("exec mv-dpod-exec0001aaaa-sidecar cat /proc/self/limits");
    // The two numbers are the soft and the hard limit, and both have to be raised.
    EXPECT_TRUE(std::regex_search(limits, std::regex("Max open files +16384 +16384"))) << limits;
    EXPECT_EQ(agent["HostConfig"]["RestartPolicy"]["Name"], "unless-stopped");
    EXPECT_EQ(agent["Config"]["Hostname"], "box");
    // The relay program arrives whole, as one argument, with the role after it.
    const auto cmd = agent["Config"]["Cmd"];
    // Indexing a constant JSON array past its end is undefined, so the size must be settled before
    // the elements are read.
    ASSERT_EQ(cmd.size(), 4u);
    EXPECT_EQ(cmd[0], "python3");
    EXPECT_EQ(cmd[2].get<std::string>(), std::string(HOME_RELAY_PROGRAM));
    EXPECT_EQ(cmd[3], "agent");
    EXPECT_EQ(podman.podman("exec mv-dpod-exec0001aaaa-sidecar cat /tmp/role"), "home\n");
    // Binds: the environment's volumes and the host's `ai` directory.
    std::vector<std::string> destinations;
    for (const auto& m : agent["Mounts"]) destinations.push_back(m["Destination"]);
    // Sorted because the order in which the engine lists mounts does not matter.
    std::sort(destinations.begin(), destinations.end());
    EXPECT_EQ(destinations, (std::vector<std::string>{"/root", "/root/.ai", "/workdir"}));
    // Besides being mounted in the container, the directory must exist on the host, under the data
    // directory and the environment's id.
    EXPECT_TRUE(std::filesystem::is_directory(data_ / ("env-" + id) / "ai"));
    // The agent sits only on the private network; the sidecar on both.
    EXPECT_EQ(agent["NetworkSettings"]["Networks"].size(), 1u);
    EXPECT_TRUE(agent["NetworkSettings"]["Networks"].contains("mv-dpod-exec0001aaaa"));
    EXPECT_EQ(sidecar["NetworkSettings"]["Networks"].size(), 2u);

    // Planning again from what the engine now reports must give no steps. This fails if a created
    // object reads back differently from what the planner wants, which would make the daemon redo
    // work on each turn.
    EXPECT_EQ(converge({assignment(id, "running")}, &applied), std::vector<std::string>{});
    EXPECT_EQ(applied, std::vector<std::string>{}) << "a pod in line needs nothing";

    EXPECT_EQ(converge({assignment(id, "stopped")}, &applied), std::vector<std::string>{});
    // The sidecar is stopped before the agent, and stopping leaves both containers and networks in
    // place.
    EXPECT_EQ(applied, (std::vector<std::string>{"stop mv-dpod-exec0001aaaa-sidecar", "stop mv-dpod-exec0001aaaa-agent"}));
    EXPECT_EQ(inspect("container inspect mv-dpod-exec0001aaaa-agent")["State"]["Running"], false);

    // No assignment is passed, but the names registered by the earlier calls remain, so the
    // planner still sees the pod's objects and plans their removal.
    EXPECT_EQ(converge({}, &applied), std::vector<std::string>{});
    // Networks go in the order the engine lists them.
    ASSERT_EQ(applied.size(), 4u);
    // Only the two network steps are sorted. The first two keep their order, so the check still
    // requires the containers to go first, agent before sidecar.
    std::sort(applied.begin() + 2, applied.end());
    EXPECT_EQ(applied, (std::vector<std::string>{"remove mv-dpod-exec0001aaaa-agent", "remove mv-dpod-exec0001aaaa-sidecar",
                                                 "remove network mv-dpod-exec0001aaaa",
                                                 "remove network mv-dpod-exec0001aaaa-egress"}));
    EXPECT_EQ(podman.podman("ps -a --filter name=exec0001aaaa --format '{{.Names}}'"), "");
    EXPECT_EQ(podman.podman("network ls --filter name=exec0001aaaa --format '{{.Name}}'"), "");
}

// Runs a hand-written list of steps instead of a planned one, to reach situations a plan made from
// a fresh observation would not normally contain.
TEST_F(PodmanExecutor, ToleratesGoneAndUnchangedObjectsAndRecordsEveryFailureInOrder) {
    const std::string running_name = "exec-test-running";
    const std::string stopped_name = "exec-test-stopped";
    const std::string taken_network = "exec-test-taken";
    // No assignment is built here, so the names are put into the cleanup lists directly.
    cleanup_containers = {running_name, stopped_name};
    cleanup_networks = {taken_network};
    podman.podman_quiet("rm -f -t 0 " + running_name + " " + stopped_name);
    podman.podman_quiet("network rm -f " + taken_network);
    // With an init process, as the daemon makes its containers: it passes the stop's
    // SIGTERM on, so the stop below ends at once rather than after the grace.
    podman.podman("run -d --init --name " + running_name + " " + std::string(PodmanEngine::TEST_IMAGE));
    podman.podman("create --name " + stopped_name + " " + std::string(PodmanEngine::TEST_IMAGE));
    // The network exists beforehand, so the create step for the same name must run into a
    // conflict.
    podman.podman("network create " + taken_network);

    plan::ContainerSpec missing_image;
    missing_image.name = "exec-test-never";
    // No such image exists, so the create step fails while pulling, before there is a container to
    // make.
    missing_image.image = "localhost/no-such-image:1";
    missing_image.platform = "linux/amd64";
    missing_image.networks = {taken_network};

    // Nine steps, of which two may fail. Removing, starting or stopping something that is gone,
    // starting what runs and stopping what is already stopped must pass without an error. The real
    // stop comes last, behind both failures.
    std::vector<plan::Action> steps = {
        plan::action::RemoveNetwork{"exec-test-no-such-network"},
        plan::action::Start{running_name, {}},
        plan::action::Stop{stopped_name},
        plan::action::CreateNetwork{taken_network, "x", false},
        plan::action::Start{"exec-test-no-such-container", {}},
        plan::action::Stop{"exec-test-no-such-container"},
        plan::action::Remove{"exec-test-no-such-container"},
        plan::action::Create{missing_image},
        plan::action::Stop{running_name},
    };
    auto errors = run_task(apply_actions(steps, docker, std::nullopt));
    // The entries are indexed below, so the count has to be right first. It also shows that the
    // seven other steps reported nothing.
    ASSERT_EQ(errors.size(), 2u);
    // Docker answers 409 here, podman 500; either way the conflict is an error.
    EXPECT_TRUE(errors[0].starts_with("create network exec-test-taken: create network exec-test-taken (engine answered "))
        << errors[0];
    EXPECT_NE(errors[0].find("already"), std::string::npos) << errors[0];
    EXPECT_TRUE(errors[1].starts_with("create exec-test-never from localhost/no-such-image:1: pull localhost/no-such-image:1: "))
        << errors[1];
    // The steps after the failures still ran.
    EXPECT_EQ(inspect("container inspect " + running_name)["State"]["Running"], false);
}

}  // namespace
}  // namespace morvane::host_core::docker
