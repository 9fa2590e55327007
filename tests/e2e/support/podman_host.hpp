#pragma once
// A d-pod host for one test: a fresh HOME whose configuration points the real executable
// at the control-plane stand-in and at the shared podman engine (the Docker road).

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "control_plane/control_plane.hpp"
#include "e2e/support/hostd.hpp"
#include "host_core/support/assignments.hpp"
#include "support/podman.hpp"

namespace morvane::e2e {

class PodmanHost : public ::testing::Test {
protected:
    static constexpr const char* API_KEY = "e2e-docker-key";

    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvane-e2e-docker-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        std::filesystem::create_directories(root / "home/.morvane/host");
        auto started = control_plane::ControlPlane::start({.api_key = API_KEY});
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
    }
    void TearDown() override {
        cp.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::filesystem::path status_file() const { return root / "home/.morvane/host/status.json"; }
    std::vector<std::string> env() const { return {std::string("MORVANE_API_KEY=") + API_KEY}; }

    // An assignment the host admits, of the test image.
    dpod_record::DpodHostAssignment assignment(const std::string& id, const std::string& desired) const {
        auto a = morvane::test::admitted_assignment(host, id, "env-" + id);
        a.instance_name = "box";
        a.image = std::string(test::PodmanEngine::TEST_IMAGE);
        a.desired = desired;
        a.generation = 1;
        return a;
    }

    // One `run --once`: a turn, then the wait for the container actions it started.
    nlohmann::json run_once() {
        Hostd run(root, {"run", "--once"}, env());
        auto status = run.wait(std::chrono::seconds(300));
        EXPECT_EQ(status, 0) << run.out() << run.err();
        return nlohmann::json::parse(read_file(status_file()));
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
    // Removes the containers and networks of the d-pod whose short id is `pod`.
    void remove_pod(const std::string& pod) const {
        podman.podman_quiet("rm -f -t 0 mv-dpod-" + pod + "-agent mv-dpod-" + pod + "-sidecar");
        podman.podman_quiet("network rm -f mv-dpod-" + pod + " mv-dpod-" + pod + "-egress");
    }

    test::PodmanEngine& podman = test::PodmanEngine::shared();
    std::filesystem::path root;
    std::unique_ptr<control_plane::ControlPlane> cp;
    dpod_record::DpodHost host;  // the stand-in's record of this host
};

}  // namespace morvane::e2e
