// DockerHost: which socket it picks, and what it reads from a real engine (podman serving
// the Docker Engine API).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host_core/docker/docker_host.hpp"
#include "host_core/support/async.hpp"
#include "support/podman.hpp"

namespace morvane::host_core::docker {
namespace {

using test::PodmanEngine;
using test::run_task;

// Each case differs from a neighbour in the setting under test, so together they fix the
// precedence between the sources and not just the result of each one alone.
TEST(DockerSocket, ChoosesConfiguredThenDesktopThenEnvironmentThenSystemSocket) {
    const auto home = std::filesystem::temp_directory_path() / "morvane-socket-home";
    std::filesystem::create_directories(home / ".docker/run");
    // An ordinary file stands in for the desktop socket. That is enough because the choice depends
    // on something existing at the path, not on its being a socket.
    std::ofstream(home / ".docker/run/docker.sock").put('\n');
    const auto present = home / ".docker/run/docker.sock";
    // This path is not created, yet several cases expect it as the answer: the system socket is
    // the last resort and is returned even when nothing is there.
    const auto absent = home / "missing.sock";

    struct Case {
        std::string name;
        std::optional<std::string> docker_host;
        std::optional<std::string> docker_host_var;
        std::filesystem::path system_socket;
        // Holds the socket path, the configured text and the source. The text is kept, trimmed but
        // with its scheme, when the configuration named the socket, and is nullopt for the other
        // sources.
        SocketChoice expected;
    };
    using enum SocketSource;
    // Configuration of spaces alone counts as unset and lets the desktop socket through. A
    // DOCKER_HOST that is set blocks the desktop socket even when it is empty or a tcp URL, and
    // the choice then falls to the system socket.
    const std::vector<Case> cases = {
        {"configured unix URL, trimmed", "  unix:///tmp/d.sock \t", std::nullopt, absent,
         {"/tmp/d.sock", "unix:///tmp/d.sock", Configured}},
        {"configured plain path", "/tmp/d.sock", std::nullopt, absent, {"/tmp/d.sock", "/tmp/d.sock", Configured}},
        {"configured npipe URL", "npipe:///tmp/p", std::nullopt, absent, {"/tmp/p", "npipe:///tmp/p", Configured}},
        {"blank configuration is unset", "   ", std::nullopt, absent, {present.string(), std::nullopt, Desktop}},
        {"desktop socket when nothing else", std::nullopt, std::nullopt, absent,
         {present.string(), std::nullopt, Desktop}},
        {"system socket present hides the desktop one", std::nullopt, std::nullopt, present,
         {present.string(), std::nullopt, System}},
        {"DOCKER_HOST tcp falls back to the system socket", std::nullopt, "tcp://10.0.0.1:2375", absent,
         {absent.string(), std::nullopt, System}},
        {"DOCKER_HOST unix URL", std::nullopt, "unix:///run/other.sock", absent,
         {"/run/other.sock", std::nullopt, Environment}},
        {"DOCKER_HOST empty still hides the desktop socket", std::nullopt, "", absent,
         {absent.string(), std::nullopt, System}},
    };
    for (const auto& c : cases) {
        SocketEnv env;
        env.docker_host_var = c.docker_host_var;
        // The desktop socket is on offer in every case, so a case that expects another source
        // shows that source taking precedence over it.
        env.home = home;
        env.system_socket = c.system_socket;
        EXPECT_EQ(choose_socket(c.docker_host, env), c.expected) << c.name;
    }

    // Without a home directory there is no place to look for a desktop socket, so the answer is
    // nullopt and not a path built from an empty prefix.
    SocketEnv homeless;
    homeless.system_socket = absent;
    EXPECT_EQ(desktop_socket(homeless), std::nullopt);
    std::filesystem::remove_all(home);
}

// A socket that is not there is explained by where its path came from, and when no
// setting named it, by the two settings that would.
TEST(DockerSocket, AMissingSocketSaysWhichSettingNamedItOrWhichWould) {
    // The directory exists but the socket in it does not, so the failure comes from the missing
    // file and not from a missing parent.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "morvane-socket-missing";
    std::filesystem::create_directories(dir);
    const std::string absent = (dir / "docker.sock").string();
    const std::string unset = "it is the default, as neither docker_host in the configuration nor DOCKER_HOST names a "
                              "socket; set one of them to use another";
    struct Case {
        std::string name;
        std::optional<std::string> docker_host;
        std::optional<std::string> docker_host_var;
        std::string detail;
    };
    // The last case has two settings that are present but do not count: blank configuration, which
    // is treated as unset, and a tcp DOCKER_HOST. The message still calls the path the default,
    // and quotes the DOCKER_HOST value to show why it was passed over.
    const std::vector<Case> cases = {
        {"configured", "unix://" + absent, std::nullopt,
         "socket " + absent + " does not exist: it is named by docker_host in the configuration"},
        {"from DOCKER_HOST", std::nullopt, "unix://" + absent,
         "socket " + absent + " does not exist: it is named by DOCKER_HOST"},
        {"nothing set", std::nullopt, std::nullopt, "socket " + absent + " does not exist: " + unset},
        {"DOCKER_HOST passed over", "  ", "tcp://10.0.0.1:2375",
         "socket " + absent + " does not exist: it is the default, as neither docker_host in the configuration nor "
                              "DOCKER_HOST names a socket (DOCKER_HOST \"tcp://10.0.0.1:2375\" is no unix:// URL); set "
                              "one of them to use another"},
    };
    for (const auto& c : cases) {
        SocketEnv env;
        env.docker_host_var = c.docker_host_var;
        // This home has no .docker/run/docker.sock, so the desktop choice drops out and the unset
        // cases end at the system socket.
        env.home = dir;
        env.system_socket = absent;
        auto host = run_task(DockerHost::connect(c.docker_host, env));
        // This has to be an ASSERT, because the next line reads error(), which may be used only
        // when the result holds no value.
        ASSERT_FALSE(host.has_value()) << c.name;
        EXPECT_EQ(host.error().display(), "connect to Docker (" + c.detail + ")") << c.name;
    }
    std::filesystem::remove_all(dir);
}

TEST(DockerProbeApi, SupportedFromVersion144) {
    // Surrounding blanks and a leading plus on either number are accepted, but there must be
    // exactly two numbers: "1.44.1", "1." and "144" fail. 4294967296 is 2^32, one more than 32
    // unsigned bits hold, and must read as unsupported and not as a very high version.
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"1.44", true},     {" 1.44 \n", true},  {"2.0", true},      {"1.53", true},   {"+1.+44", true},
        {"1.43", false},    {"0.99", false},     {"1.44.1", false},  {"1.4a", false},  {"-1.44", false},
        {"1.", false},      {".44", false},      {"144", false},     {"", false},      {std::nullopt, false},
        {"4294967296.0", false},
    };
    // The comparison is by number, major part first: 2.0 passes although its minor part is below
    // 44, and 0.99 fails although its minor part is above it.
    for (const auto& [version, expected] : cases) {
        DockerProbe probe;
        probe.api_version = version;
        EXPECT_EQ(probe.api_supported(), expected) << version.value_or("(none)");
    }
}

// Connects to the shared podman engine for tests that need real answers. The engine outlives a
// single test, so each test has to clear away its own objects and ignore those of others.
class PodmanDockerHost : public ::testing::Test {
protected:
    PodmanEngine& podman = PodmanEngine::shared();

    std::shared_ptr<DockerHost> connect() {
        auto host = run_task(DockerHost::connect(podman.url()));
        // A GoogleTest ASSERT needs a function that returns void, so a failed connection is thrown
        // instead. GoogleTest reports the exception as a failure of the running test.
        if (!host) throw std::runtime_error(host.error().display());
        return *host;
    }
};

TEST_F(PodmanDockerHost, NegotiatesDownToTheEngineAndProbesIt) {
    auto host = connect();
    auto probe = run_task(host->probe());
    // Later lines dereference the probe, so the test must stop here if there is none.
    ASSERT_TRUE(probe.has_value()) << probe.error().display();

    // podman speaks an older Docker API than this client's default, so negotiation lowers it.
    ASSERT_TRUE(probe->api_version.has_value());
    EXPECT_LT(ApiVersion::parse(*probe->api_version), EngineClient::DEFAULT_VERSION);
    // The client's version after negotiation has to equal the one the engine reports, since the
    // lower of the two sides wins and podman's is the lower.
    EXPECT_EQ(host->engine().version().text(), *probe->api_version);
    // Connecting and probing succeed even though the version is too old: negotiation does not
    // enforce the minimum, and api_supported() reports it separately.
    EXPECT_FALSE(probe->api_supported());
    EXPECT_TRUE(probe->server_version.has_value());
    EXPECT_TRUE(probe->os.has_value());
    EXPECT_GT(probe->cpu_millis, 0u);
    // The engine reports whole processors, so the value in thousandths is a multiple of 1000.
    EXPECT_EQ(probe->cpu_millis % 1000, 0u);
    EXPECT_GT(probe->mem_mib, 0u);
    EXPECT_EQ(host->socket(), podman.url());
}

// Creates one container per labelling case plus three networks, observes the engine once, and
// compares what was seen with the cases that expect an entry.
TEST_F(PodmanDockerHost, ObservesOnlyManagedContainersAndNetworksByTheirLabels) {
    const std::string image(PodmanEngine::TEST_IMAGE);
    struct Case {
        std::string name;
        std::string labels;  // podman --label arguments
        bool start;
        // Without a value, the container must be left out of the observation altogether.
        std::optional<plan::ObservedContainer> expected;
    };
    // The common name prefix is what later separates this test's objects from whatever else the
    // shared engine holds.
    const std::string p = "obs-test-";
    // A generation is read as a signed 64-bit number: "+7" gives 7 and "-3" gives -3. A missing
    // one, "5 " with its trailing blank, and 9223372036854775808, which is 2^63 and one too large,
    // all give -1 while the container stays listed. A wrong managed or role value, even just in
    // letter case, or a missing assignment drops the container.
    const std::vector<Case> cases = {
        {p + "agent", "--label morvane.dpod.managed=true --label morvane.dpod.assignment=as-1 "
                      "--label morvane.dpod.role=agent --label morvane.dpod.generation=+7",
         true, plan::ObservedContainer{p + "agent", "as-1", 7, plan::Role::Agent, true}},
        {p + "sidecar", "--label morvane.dpod.managed=true --label morvane.dpod.assignment=as-1 "
                        "--label morvane.dpod.role=sidecar --label morvane.dpod.generation=-3",
         false, plan::ObservedContainer{p + "sidecar", "as-1", -3, plan::Role::Sidecar, false}},
        {p + "no-generation", "--label morvane.dpod.managed=true --label morvane.dpod.assignment=as-2 "
                              "--label morvane.dpod.role=agent",
         false, plan::ObservedContainer{p + "no-generation", "as-2", -1, plan::Role::Agent, false}},
        {p + "bad-generation", "--label morvane.dpod.managed=true --label morvane.dpod.assignment=as-2 "
                               "--label morvane.dpod.role=agent --label 'morvane.dpod.generation=5 '",
         false, plan::ObservedContainer{p + "bad-generation", "as-2", -1, plan::Role::Agent, false}},
        {p + "huge-generation", "--label morvane.dpod.managed=true --label morvane.dpod.assignment=as-2 "
                                "--label morvane.dpod.role=agent --label morvane.dpod.generation=9223372036854775808",
         false, plan::ObservedContainer{p + "huge-generation", "as-2", -1, plan::Role::Agent, false}},
        {p + "managed-True", "--label morvane.dpod.managed=True --label morvane.dpod.assignment=as-3 "
                             "--label morvane.dpod.role=agent",
         false, std::nullopt},
        {p + "role-Agent", "--label morvane.dpod.managed=true --label morvane.dpod.assignment=as-3 "
                           "--label morvane.dpod.role=Agent",
         false, std::nullopt},
        {p + "no-assignment", "--label morvane.dpod.managed=true --label morvane.dpod.role=agent", false,
         std::nullopt},
        {p + "unlabelled", "", false, std::nullopt},
    };
    for (const auto& c : cases) {
        // An earlier run that broke off may have left the name in use, which would make the create
        // below fail. The quiet form is used because usually there is nothing to remove.
        podman.podman_quiet("rm -f " + c.name);
        podman.podman("create --name " + c.name + " " + c.labels + " " + image);
        // Containers that are created but not started must still be observed, with their running
        // flag false.
        if (c.start) podman.podman("start " + c.name);
    }
    podman.podman_quiet("network rm -f obs-test-net obs-test-net-unlabelled obs-test-net-noassign");
    podman.podman("network create --label morvane.dpod.managed=true --label morvane.dpod.assignment=as-1 obs-test-net");
    // Managed but without an assignment: such a network must be left out, just like the one
    // without labels.
    podman.podman("network create --label morvane.dpod.managed=true obs-test-net-noassign");
    podman.podman("network create obs-test-net-unlabelled");

    auto host = connect();
    auto observation = run_task(host->observe());
    ASSERT_TRUE(observation.has_value()) << observation.error().display();

    std::vector<plan::ObservedContainer> seen;
    for (const auto& container : observation->containers) {
        // Objects of other tests may be present, so only names with this test's prefix are
        // compared.
        if (container.name.starts_with(p)) seen.push_back(container);
    }
    std::vector<plan::ObservedContainer> expected;
    for (const auto& c : cases) {
        if (c.expected) expected.push_back(*c.expected);
    }
    // The engine's listing order is not part of what is tested, so both sides are sorted by name
    // before they are compared.
    auto by_name = [](const auto& a, const auto& b) { return a.name < b.name; };
    std::sort(seen.begin(), seen.end(), by_name);
    std::sort(expected.begin(), expected.end(), by_name);
    EXPECT_EQ(seen, expected);

    std::vector<plan::ObservedNetwork> networks;
    for (const auto& network : observation->networks) {
        if (network.name.starts_with(p)) networks.push_back(network);
    }
    // One of the three networks carries both labels, so exactly one entry is expected, with its
    // assignment taken from the label.
    EXPECT_EQ(networks, (std::vector<plan::ObservedNetwork>{{"obs-test-net", "as-1"}}));

    // A grace of zero seconds ends the started container at once instead of waiting for it to
    // react to the stop signal.
    for (const auto& c : cases) podman.podman_quiet("rm -f -t 0 " + c.name);
    podman.podman_quiet("network rm -f obs-test-net obs-test-net-unlabelled obs-test-net-noassign");
}

}  // namespace
}  // namespace morvane::host_core::docker
