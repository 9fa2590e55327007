// The two containers of a d-pod as the create request will describe them.

#include <gtest/gtest.h>

#include <functional>

#include "host_core/docker/home_relay_program.hpp"
#include "host_core/plan/container_config.hpp"

namespace morvane::host_core::plan {

// Readable failures: the fields, with the relay program shown by its length.
void PrintTo(const ContainerSpec& s, std::ostream* os) {
    // Any item of more than 200 bytes in any of the four lists is shown by its size, so one of 201
    // bytes prints as "[201 bytes]" and one of 200 prints whole.
    auto list = [&](const char* name, const auto& items) {
        *os << "\n  " << name << ":";
        for (const auto& item : items) *os << " [" << (item.size() > 200 ? std::to_string(item.size()) + " bytes" : item) << "]";
    };
    *os << "\n  name: " << s.name << "\n  image: " << s.image << "\n  platform: " << s.platform
        << "\n  role: " << role_label(s.role);
    for (const auto& [k, v] : s.labels) *os << "\n  label " << k << "=" << v;
    list("env", s.env);
    list("cmd", s.cmd);
    list("networks", s.networks);
    list("binds", s.binds);
    // A path streamed directly comes out in quotes, so its plain string is printed.
    for (const auto& d : s.host_dirs) *os << "\n  host dir: " << d.string();
    *os << "\n  hostname: " << s.hostname.value_or("(none)") << "\n  nano_cpus: "
        << (s.nano_cpus ? std::to_string(*s.nano_cpus) : "(none)")
        << "\n  memory: " << (s.memory_bytes ? std::to_string(*s.memory_bytes) : "(none)")
        << "\n  shm: " << (s.shm_size_bytes ? std::to_string(*s.shm_size_bytes) : "(none)")
        << "\n  ulimits: "
        << (s.ulimits ? std::to_string(s.ulimits->open_files) + " files, " + std::to_string(s.ulimits->processes) +
                            " processes"
                      : "(none)");
}

namespace {

using dpod_record::DpodHostAssignment;

DpodHostAssignment assignment() {
    DpodHostAssignment a;
    // Container names take the first 12 letters and digits of the id in lower case:
    // "Asg-0123-4567-89ab-cdef" becomes "asg012345678". Labels and environment variables keep the
    // id as written.
    a.id = "Asg-0123-4567-89ab-cdef";
    a.host_id = "host-1";
    // Upper case and the dot make the slug differ from the id: host paths and volume names use
    // "env_01-prod".
    a.environment_id = "Env_01.Prod";
    a.instance_name = "workbench";
    a.image = "reg.example/agent:7";
    a.sidecar_image = "reg.example/relay:3";
    a.cpu_millis = 2000;
    a.mem_mib = 1024;
    a.desired = "running";
    a.generation = 42;
    a.relay_tailnet_name = "relay-7";
    a.tailnet_login_server = "https://hs.example";
    a.sidecar_auth_key = "tskey-1";
    a.bootstrap_nonce = "n0nce";
    a.home_tailnet_name = "home-7";
    return a;
}

// Against the assignment's 2000 millis and 1024 MiB, the host is tighter on CPU (1.5) and looser
// on memory (4096 MiB), so the agent test sees each side win once.
const HostLimits LIMITS{"/srv/morvane/data", 1.5, 4096};

// The whole struct is compared, so fields left unset in the expected value (hostname, shared
// memory, host directories) must be unset in the result too.
TEST(ContainerSpec, DescribesTheSidecarWhole) {
    ContainerSpec expected;
    expected.name = "mv-dpod-asg012345678-sidecar";
    expected.image = "reg.example/relay:3";
    expected.platform = "linux/amd64";
    expected.role = Role::Sidecar;
    expected.labels = {{"morvane.dpod.assignment", "Asg-0123-4567-89ab-cdef"},
                       {"morvane.dpod.environment", "Env_01.Prod"},
                       {"morvane.dpod.generation", "42"},
                       {"morvane.dpod.managed", "true"},
                       {"morvane.dpod.role", "sidecar"}};
    // The order of entries counts, as the list is compared as a vector and the fallback test below
    // reads the nonce at index 4 and the auth key at the end.
    expected.env = {"HEADSCALE_URL=https://hs.example",     "DPOD_HOME_SELF=home-7",
                    "DPOD_HOME_PEER=relay-7",               "DPOD_HOME_AGENT=mv-dpod-asg012345678-agent",
                    "DPOD_HOME_NONCE=n0nce",                "DPOD_HOME_TS_STATE=/var/lib/mv-home-ts",
                    "TS_AUTHKEY=tskey-1"};
    // Both containers run the same program text, and only the last argument, "home" or "agent",
    // tells them apart.
    expected.cmd = {"python3", "-c", std::string(docker::HOME_RELAY_PROGRAM), "home"};
    // The sidecar joins both networks while the agent gets only the second, so only the sidecar is
    // attached to the egress network.
    expected.networks = {"mv-dpod-asg012345678-egress", "mv-dpod-asg012345678"};
    // The mount point has to equal DPOD_HOME_TS_STATE above, or the state would be written outside
    // the volume.
    expected.binds = {"mv-dpod-asg012345678-tailnet:/var/lib/mv-home-ts"};
    // Half a CPU and 256 MiB are the sidecar's own caps: neither the assignment's figures nor the
    // host's limits enter into them.
    expected.nano_cpus = 500'000'000;
    expected.memory_bytes = 268'435'456;
    expected.ulimits = Ulimits{16'384, 4'096};
    EXPECT_EQ(container_spec(assignment(), Role::Sidecar, LIMITS), expected);
}

TEST(ContainerSpec, DescribesTheAgentWhole) {
    ContainerSpec expected;
    expected.name = "mv-dpod-asg012345678-agent";
    expected.image = "reg.example/agent:7";
    expected.platform = "linux/amd64";
    expected.role = Role::Agent;
    expected.labels = {{"morvane.dpod.assignment", "Asg-0123-4567-89ab-cdef"},
                       {"morvane.dpod.environment", "Env_01.Prod"},
                       {"morvane.dpod.generation", "42"},
                       {"morvane.dpod.managed", "true"},
                       {"morvane.dpod.role", "agent"}};
    // The agent gets the same nonce as the sidecar, but neither the login server nor the auth key.
    expected.env = {"DPOD_HOME_SIDECAR=mv-dpod-asg012345678-sidecar", "DPOD_HOME_NONCE=n0nce",
                    "MORVANE_HOST_ASSIGNMENT_ID=Asg-0123-4567-89ab-cdef", "MORVANE_DPOD_ENVIRONMENT=Env_01.Prod",
                    "MORVANE_DPOD_INSTANCE=workbench"};
    expected.cmd = {"python3", "-c", std::string(docker::HOME_RELAY_PROGRAM), "agent"};
    expected.networks = {"mv-dpod-asg012345678"};
    // The two volumes and the host directory are named after the environment, not the assignment,
    // so a later assignment of the environment finds the same data.
    expected.binds = {"mv-dpod-env_01-prod-home:/root", "mv-dpod-env_01-prod-workdir:/workdir",
                      "/srv/morvane/data/env_01-prod/ai:/root/.ai"};
    expected.host_dirs = {"/srv/morvane/data/env_01-prod/ai"};
    expected.hostname = "workbench";
    // 2000 millis would be 2'000'000'000 nano CPUs, so the host's 1.5 CPUs win. For memory the
    // assignment's 1024 MiB win over 4096.
    expected.nano_cpus = 1'500'000'000;
    expected.memory_bytes = 1'073'741'824;
    // The 2 GiB of shared memory are fixed; they stay the same when no memory cap applies at all.
    expected.shm_size_bytes = 2'147'483'648;
    EXPECT_EQ(container_spec(assignment(), Role::Agent, LIMITS), expected);
}

TEST(ContainerSpec, FallsBackAndOmitsWhereTheAssignmentIsSilent) {
    auto a = assignment();
    a.sidecar_image.clear();
    a.platform.clear();
    a.instance_name.clear();
    // An empty key and an absent key differ: the empty one keeps its TS_AUTHKEY entry, the absent
    // one, tried further down, drops it.
    a.sidecar_auth_key = "";
    a.bootstrap_nonce.reset();
    a.generation = -5;
    // Zero means no cap, here and in the host limits below, so the agent ends up with none.
    a.cpu_millis = 0;
    a.mem_mib = 0;
    const HostLimits uncapped{"/d", 0, 0};

    auto sidecar = container_spec(a, Role::Sidecar, uncapped);
    auto agent = container_spec(a, Role::Agent, uncapped);
    EXPECT_EQ(sidecar.image, a.image);
    EXPECT_EQ(sidecar.platform, "linux/amd64");
    EXPECT_EQ(sidecar.labels.at("morvane.dpod.generation"), "-5");
    EXPECT_EQ(sidecar.env.back(), "TS_AUTHKEY=");  // an empty key is still passed
    EXPECT_EQ(sidecar.env[4], "DPOD_HOME_NONCE=");
    EXPECT_EQ(sidecar.nano_cpus, 500'000'000);
    // An empty instance name leaves the hostname unset, yet its environment variable is still
    // passed with an empty value.
    EXPECT_EQ(agent.hostname, std::nullopt);
    EXPECT_EQ(agent.env.back(), "MORVANE_DPOD_INSTANCE=");
    EXPECT_EQ(agent.nano_cpus, std::nullopt);
    EXPECT_EQ(agent.memory_bytes, std::nullopt);
    EXPECT_EQ(agent.shm_size_bytes, 2'147'483'648);

    a.sidecar_auth_key.reset();
    a.platform = "linux/arm64";
    sidecar = container_spec(a, Role::Sidecar, uncapped);
    // Six entries instead of seven, as only the auth key entry has gone.
    EXPECT_EQ(sidecar.env.size(), 6u);
    EXPECT_EQ(sidecar.platform, "linux/arm64");
    EXPECT_EQ(container_spec(a, Role::Agent, uncapped).platform, "linux/arm64");
}

TEST(ContainerSpec, EnvironmentVolumesOutliveAssignmentsTailnetVolumesDoNot) {
    auto first = assignment();
    auto second = assignment();
    // Only the id changes, so the environment stays the same and any difference below comes from
    // the assignment.
    second.id = "zzzz-0123-4567";
    const auto a1 = container_spec(first, Role::Agent, LIMITS);
    const auto a2 = container_spec(second, Role::Agent, LIMITS);
    EXPECT_EQ(a1.binds, a2.binds);
    EXPECT_NE(a1.name, a2.name);
    EXPECT_NE(container_spec(first, Role::Sidecar, LIMITS).binds, container_spec(second, Role::Sidecar, LIMITS).binds);

    // Slugs are cut at 48 characters, so 60 letters leave 48 in the volume names.
    const std::string long_env(60, 'E');
    EXPECT_EQ(home_volume(long_env), "mv-dpod-" + std::string(48, 'e') + "-home");
    EXPECT_EQ(workdir_volume(long_env), "mv-dpod-" + std::string(48, 'e') + "-workdir");
    EXPECT_EQ(tailnet_volume("Asg-0123-4567-89ab-cdef"), "mv-dpod-asg012345678-tailnet");
}

TEST(HostLimitsTest, AgentCapsAreTheTighterOfHostAndAssignment) {
    struct Row {
        double cpus;
        std::uint64_t host_mib;
        std::uint64_t cpu_millis;
        std::uint64_t mem_mib;
        AgentCaps expected;
    };
    // The lower of two caps wins: 4 CPUs against 250 millis give 250'000'000, and 2048 MiB against
    // 8192 give 2'147'483'648 bytes. Zero, negative and NaN host values count as no cap, so with
    // NaN the assignment's 700 millis stand alone.
    const std::vector<Row> rows = {
        {1.5, 0, 2000, 0, {1'500'000'000, std::nullopt}},
        {0, 4096, 0, 0, {std::nullopt, 4'294'967'296}},
        {0, 0, 0, 0, {std::nullopt, std::nullopt}},
        {4, 2048, 250, 8192, {250'000'000, 2'147'483'648}},
        {-1, 0, 0, 0, {std::nullopt, std::nullopt}},
        {std::numeric_limits<double>::quiet_NaN(), 0, 700, 0, {700'000'000, std::nullopt}},
        // Values from the control plane that would overflow saturate.
        {0, 0, UINT64_MAX, UINT64_MAX, {INT64_MAX, INT64_MAX}},
        {1e300, 0, 0, 0, {INT64_MAX, std::nullopt}},
        {0.0009, 0, 0, 0, {std::nullopt, std::nullopt}},
    };
    for (const auto& r : rows) {
        HostLimits limits{"/d", r.cpus, r.host_mib};
        EXPECT_EQ(limits.agent_limits(r.cpu_millis, r.mem_mib), r.expected) << r.cpus << " " << r.cpu_millis;
    }
}

TEST(HostLimitsTest, EnvironmentSlugsAndAiDirectories) {
    // Each character outside letters, digits, '-' and '_' becomes one '-', counted by character
    // and not by byte: the two-byte "Ü" gives a single dash.
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Env_01.Prod", "env_01-prod"},
        {"a b-c", "a-b-c"},
        {"Ümlaut-ß", "-mlaut--"},
        {std::string(60, 'x'), std::string(48, 'x')},
        {"", ""},
    };
    for (const auto& [id, slug] : rows) EXPECT_EQ(env_slug(id), slug) << id;
    HostLimits limits{"/data", 0, 0};
    EXPECT_EQ(limits.ai_dir("Env_01.Prod"), std::filesystem::path("/data/env_01-prod/ai"));
    // The ids differ only in their 49th character, which the slug drops, so they share one
    // directory. The plan has to refuse such a pair.
    EXPECT_EQ(limits.ai_dir(std::string(48, 'a') + "1"), limits.ai_dir(std::string(48, 'a') + "2"));
}

TEST(RoleTest, ParsesOnlyTheExactWords) {
    EXPECT_EQ(parse_role("sidecar"), Role::Sidecar);
    EXPECT_EQ(parse_role("agent"), Role::Agent);
    for (const char* other : {"Agent", " agent", "", "home"}) EXPECT_EQ(parse_role(other), std::nullopt) << other;
}

}  // namespace
}  // namespace morvane::host_core::plan
