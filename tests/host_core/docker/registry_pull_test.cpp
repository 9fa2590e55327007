// Image pulls from a real registry (docker-registry on loopback) into a real engine
// (podman serving the Docker Engine API): anonymously, with the publish settings'
// credentials, with a wrong password, and through the docker program.

#include <gtest/gtest.h>

#include "host_core/docker/docker_host.hpp"
#include "runtime/runtime.hpp"
#include "support/podman.hpp"
#include "support/registry.hpp"
#include "text/text.hpp"

namespace morvane::host_core::docker {
namespace {

using test::PodmanEngine;
using test::TestRegistry;

constexpr const char* PLATFORM = "linux/amd64";

class PodmanRegistryPull : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& image : pushed_) podman.podman_quiet("rmi -f " + image);
    }

    // Puts the test image into `registry` as `repository` and takes that name out of the
    // engine again, so that only a pull can bring it back.
    std::string push(const TestRegistry& registry, const std::string& repository) {
        const auto image = registry.host() + "/" + repository;
        pushed_.push_back(image);
        podman.podman("tag " + std::string(PodmanEngine::TEST_IMAGE) + " " + image);
        std::string creds;
        if (registry.login()) creds = " --creds '" + registry.login()->user + ":" + registry.login()->password + "'";
        podman.podman("push --tls-verify=false" + creds + " " + image);
        podman.podman("rmi " + image);
        EXPECT_FALSE(in_engine(image));
        return image;
    }

    bool in_engine(const std::string& image) const { return podman.try_podman("image exists " + image).has_value(); }

    // The host as the daemon makes it, pulling through the Engine API or with the docker
    // program found as the daemon would find it.
    std::shared_ptr<DockerHost> connect(bool with_program) {
        auto host = runtime::block_on(DockerHost::connect(podman.url()));
        EXPECT_TRUE(host.has_value()) << host.error().display();
        if (!host) return nullptr;
        PullOptions options;
        options.timeout = std::chrono::seconds(120);
        if (!with_program) {
            CliEnv nowhere;
            nowhere.usual.clear();
            options.cli_env = nowhere;
        }
        (*host)->set_pull_options(options);
        return *host;
    }

    static dpod_record::HomeBuilderPublish login_for(const TestRegistry& registry, const std::string& password) {
        dpod_record::HomeBuilderPublish publish;
        publish.docker_config_json = R"({"auths":{"http://)" + registry.host() + R"(/v2/":{"auth":")" +
                                     text::base64(registry.login()->user + ":" + password) + R"("}}})";
        return publish;
    }

    PodmanEngine& podman = PodmanEngine::shared();
    std::vector<std::string> pushed_;
};

TEST_F(PodmanRegistryPull, AnonymousThroughTheEngineApi) {
    TestRegistry registry;
    const auto image = push(registry, "anon/app:1");
    auto host = connect(false);
    ASSERT_TRUE(host);
    auto pulled = runtime::block_on(host->pull(image, PLATFORM, PublishLogins{}));
    ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
    EXPECT_TRUE(in_engine(image));

    // A tag the registry does not have: the registry's own words, no login hint.
    auto missing = runtime::block_on(host->pull(registry.host() + "/anon/app:2", PLATFORM, PublishLogins{}));
    ASSERT_FALSE(missing.has_value());
    const auto shown = missing.error().display();
    EXPECT_TRUE(shown.starts_with("pull " + registry.host() + "/anon/app:2: ")) << shown;
    EXPECT_NE(shown.find("manifest unknown"), std::string::npos) << shown;
}

TEST_F(PodmanRegistryPull, WithThePublishCredentialsAndNotWithAWrongPassword) {
    TestRegistry registry(TestRegistry::Login{"alice", "alice-pw-7"});
    const auto image = push(registry, "team/app:1");
    // The docker program is there but has no login: the credentials must go by the API.
    auto host = connect(true);
    ASSERT_TRUE(host);

    auto wrong = runtime::block_on(host->pull(image, PLATFORM, PublishLogins::read(login_for(registry, "alice-wrong-pw"))));
    ASSERT_FALSE(wrong.has_value());
    const auto shown = wrong.error().display();
    EXPECT_TRUE(shown.starts_with("pull " + image + ": ")) << shown;
    EXPECT_NE(shown.find("unauthorized"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("; check the host's publish registry authorization or Docker login")) << shown;
    EXPECT_EQ(shown.find("alice-wrong-pw"), std::string::npos) << shown;
    EXPECT_FALSE(in_engine(image));

    auto pulled = runtime::block_on(host->pull(image, PLATFORM, PublishLogins::read(login_for(registry, "alice-pw-7"))));
    ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
    EXPECT_TRUE(in_engine(image));

    // Now the engine holds it: a failing pull gives way to that image.
    auto again = runtime::block_on(host->pull(image, PLATFORM, PublishLogins::read(login_for(registry, "alice-wrong-pw"))));
    EXPECT_TRUE(again.has_value()) << again.error().display();
}

TEST_F(PodmanRegistryPull, ThroughTheDockerProgramWithItsOwnLogins) {
    ASSERT_TRUE(docker_cli(CliEnv::current()).found.has_value()) << "no docker program on this machine";
    TestRegistry open;
    TestRegistry guarded(TestRegistry::Login{"bob", "bob-pw-3"});
    const auto image = push(open, "cli/app:1");
    const auto locked = push(guarded, "cli/locked:1");
    auto host = connect(true);
    ASSERT_TRUE(host);

    auto pulled = runtime::block_on(host->pull(image, PLATFORM, PublishLogins{}));
    ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
    EXPECT_TRUE(in_engine(image));

    // The program has no login for the guarded registry: its last word and the hint.
    auto refused = runtime::block_on(host->pull(locked, PLATFORM, PublishLogins{}));
    ASSERT_FALSE(refused.has_value());
    const auto shown = refused.error().display();
    EXPECT_TRUE(shown.starts_with("pull " + locked + ": ")) << shown;
    EXPECT_TRUE(shown.ends_with("; run `docker login " + guarded.host() + "`")) << shown;
    EXPECT_FALSE(in_engine(locked));
}

}  // namespace
}  // namespace morvane::host_core::docker
