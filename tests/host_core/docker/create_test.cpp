// The container create request: its body byte for byte, the emulation environment, and
// the exact requests of one create against a stand-in engine.

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/this_coro.hpp>

#include "host_core/docker/create.hpp"
#include "host_core/docker/docker_host.hpp"
#include "host_core/support/async.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/engine_double.hpp"

namespace morvane::host_core::docker {
namespace {

using test::Answer;
using test::RecordedRequest;
using TempDir = builder::testing::TempDir;

// The spec shared by the body test and the successful create. Its name and platform do not appear
// in the body, because they travel in the query of the create request; its role and host_dirs
// leave no trace in the body either.
plan::ContainerSpec full_spec() {
    plan::ContainerSpec s;
    s.name = "mv-dpod-asg012345678-agent";
    s.image = "reg.example/agent:7";
    s.platform = "linux/amd64";
    s.role = plan::Role::Agent;
    s.labels = {{"morvane.dpod.managed", "true"}, {"morvane.dpod.role", "agent"}};
    s.env = {"A=1", "B=x y"};
    s.cmd = {"python3", "-c", "print(\"hi\")\n", "agent"};
    // The repeated "net-a" must not repeat in the body: the first network becomes NetworkMode, and
    // each distinct name gets one entry under EndpointsConfig.
    s.networks = {"net-a", "net-b", "net-a"};
    s.binds = {"vol:/root", "/data/ai:/root/.ai"};
    s.host_dirs = {"/data/ai"};
    s.hostname = "workbench";
    s.nano_cpus = 1'500'000'000;
    s.memory_bytes = 1'073'741'824;
    // This is 2^31, one more than a signed 32-bit integer can hold, so carrying the size through
    // such a type would break the ShmSize comparison.
    s.shm_size_bytes = 2'147'483'648;
    // Each limit is a single number here, and the body repeats it as both Soft and Hard.
    s.ulimits = plan::Ulimits{16'384, 4'096};
    return s;
}

// The comparison is on text, not parsed JSON, so key order and the absence of blanks count too.
// The environment is an argument of its own because a create may send a changed one, as the
// emulation setting does.
TEST(CreateBody, IsExactlyTheEngineRequest) {
    const auto spec = full_spec();
    EXPECT_EQ(create_body(spec, spec.env),
              R"({"Hostname":"workbench","Env":["A=1","B=x y"],"Cmd":["python3","-c","print(\"hi\")\n","agent"],)"
              R"("Image":"reg.example/agent:7","Labels":{"morvane.dpod.managed":"true","morvane.dpod.role":"agent"},)"
              R"("HostConfig":{"Memory":1073741824,"NanoCpus":1500000000,"Init":true,"Binds":["vol:/root","/data/ai:/root/.ai"],)"
              R"("NetworkMode":"net-a","RestartPolicy":{"Name":"unless-stopped"},"ShmSize":2147483648,)"
              R"("Ulimits":[{"Name":"nofile","Soft":16384,"Hard":16384},{"Name":"nproc","Soft":4096,"Hard":4096}]},)"
              R"("NetworkingConfig":{"EndpointsConfig":{"net-a":{},"net-b":{}}}})");
}

// Hostname, Cmd, Memory, NanoCpus, Binds, ShmSize and Ulimits disappear when unset, while Env and
// Labels stay as an empty array and an empty object. Init and the restart policy are sent although
// this spec does not mention them.
TEST(CreateBody, LeavesOutWhatTheSpecDoesNotSet) {
    plan::ContainerSpec s;
    s.name = "c";
    s.image = "img";
    s.platform = "linux/arm64";
    s.networks = {"only"};
    EXPECT_EQ(create_body(s, {}),
              R"({"Env":[],"Image":"img","Labels":{},"HostConfig":{"Init":true,"NetworkMode":"only",)"
              R"("RestartPolicy":{"Name":"unless-stopped"}},"NetworkingConfig":{"EndpointsConfig":{"only":{}}}})");
}

TEST(EmulationEnv, TurnsOffAvx2ForAmd64ImagesOnOtherEngines) {
    struct Row {
        std::vector<std::string> env;
        std::string platform;
        // The architecture the engine reports. When it is unknown, the environment stays as it is
        // even for an amd64 image.
        std::optional<std::string> arch;
        std::vector<std::string> expected;
    };
    // An existing GODEBUG is extended, not replaced: "gctrace=1" becomes "gctrace=1,cpu.avx2=off",
    // and only the first of two entries changes. A bare "GODEBUG=" gets the setting without a
    // leading comma, and a cpu.avx2 choice already made is kept, even "on". GODEBUGX is another
    // variable, so a new entry is appended. A platform with a variant, linux/amd64/v3, is left
    // alone.
    const std::vector<Row> rows = {
        {{"A=1"}, "linux/amd64", "aarch64", {"A=1", "GODEBUG=cpu.avx2=off"}},
        {{"A=1"}, "linux/amd64", "x86_64", {"A=1"}},
        {{"A=1"}, "linux/amd64", "amd64", {"A=1"}},
        {{"A=1"}, "linux/amd64", std::nullopt, {"A=1"}},
        {{"A=1"}, "linux/arm64", "aarch64", {"A=1"}},
        {{"A=1"}, "linux/amd64/v3", "aarch64", {"A=1"}},
        {{"A=1"}, "amd64", "aarch64", {"A=1", "GODEBUG=cpu.avx2=off"}},
        {{"A=1"}, "linux/amd64", "AARCH64", {"A=1", "GODEBUG=cpu.avx2=off"}},
        {{"GODEBUG=gctrace=1", "GODEBUG=x=1"}, "linux/amd64", "aarch64",
         {"GODEBUG=gctrace=1,cpu.avx2=off", "GODEBUG=x=1"}},
        {{"GODEBUG="}, "linux/amd64", "aarch64", {"GODEBUG=cpu.avx2=off"}},
        {{"GODEBUG=cpu.avx2=on"}, "linux/amd64", "aarch64", {"GODEBUG=cpu.avx2=on"}},
        {{"GODEBUGX=1"}, "linux/amd64", "aarch64", {"GODEBUGX=1", "GODEBUG=cpu.avx2=off"}},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(emulation_env(r.env, r.platform, r.arch), r.expected) << r.platform << " " << r.arch.value_or("-");
    }
}


// A host whose pulls go through the Engine API: no docker program is looked for.
std::shared_ptr<DockerHost> connected(const std::string& socket) {
    auto host = std::make_shared<DockerHost>(std::make_unique<EngineClient>(socket), std::nullopt);
    CliEnv nowhere;
    // With the usual places emptied, a docker program installed on the test machine is not picked
    // up, so the pull reaches the socket, where the test can record it.
    nowhere.usual.clear();
    PullOptions options;
    options.cli_env = nowhere;
    host->set_pull_options(options);
    return host;
}

// Walks one create that succeeds. The engine reports aarch64 for an amd64 image, so the
// architecture has to be asked before the create request, whose body depends on the answer.
TEST(CreateRequests, DirectoriesImageArchitectureCreateThenStartByName) {
    TempDir dir;
    const auto socket = (dir.path() / "engine.sock").string();
    auto spec = full_spec();
    // Moves the host directory into the temporary one so nothing is written to /data. The path is
    // several levels deep, so missing parents have to be made as well.
    spec.host_dirs = {dir.path() / "data/env/ai"};
    spec.env = {"GODEBUG=madvdontneed=1"};

    test::run_task([&]() -> Task<void> {
        // Answers are chosen by target. The create target ends in a query, hence the search inside
        // it; the pull goes to /images/create, matches none of the three tests and gets the last
        // answer.
        auto engine = test::EngineDouble::start(co_await boost::asio::this_coro::executor, socket, [](const RecordedRequest& r) {
            if (r.target.ends_with("/info")) return Answer{200, R"({"Architecture":"aarch64"})"};
            if (r.target.find("/containers/create") != std::string::npos) return Answer{201, R"({"Id":"abc","Warnings":[]})"};
            if (r.target.ends_with("/start")) return Answer{204, ""};
            return Answer{200, R"({"Id":"sha256:1"})"};
        });
        auto done = co_await connected(socket)->create(spec, PublishLogins{});
        EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().display());
        EXPECT_EQ(engine->targets(), (std::vector<std::string>{
                                         "POST /v1.53/images/create?fromImage=reg.example%2Fagent%3A7&platform=linux%2Famd64",
                                         "GET /v1.53/info",
                                         "POST /v1.53/containers/create?name=mv-dpod-asg012345678-agent&platform=linux%2Famd64",
                                         "POST /v1.53/containers/mv-dpod-asg012345678-agent/start",
                                     }));
        // The check on the targets above does not stop the test, so the size is tested before
        // indexing. An ASSERT would not compile here, since it expands to a plain return, which a
        // coroutine may not contain.
        if (engine->requests().size() == 4) {
            const auto& create = engine->requests()[2];
            // The spec still holds only madvdontneed=1; the body sent must carry the merged value.
            EXPECT_EQ(create.body, create_body(spec, {"GODEBUG=madvdontneed=1,cpu.avx2=off"}));
            EXPECT_EQ(create.headers.at("content-type"), "application/json");
            EXPECT_EQ(engine->requests()[3].body, "");
        }
        engine->stop();
    }());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data/env/ai"));
}

// Each case lists the requests up to and including the last one expected, so comparing the whole
// list also proves that nothing was asked after the failure.
TEST(CreateRequests, StopsAtTheFirstFailure) {
    struct Case {
        std::string name;
        // Adjusts the minimal spec before the create runs; it also gets the case's temporary
        // directory, for cases that need files there.
        std::function<void(plan::ContainerSpec&, const std::filesystem::path&)> change;
        std::function<Answer(const RecordedRequest&)> engine;
        std::string error;
        std::vector<std::string> targets;
    };
    // Fails both info and start, yet only the start failure ends the create: without an
    // architecture the create request still goes out.
    auto fine = [](const RecordedRequest& r) {
        if (r.target.ends_with("/info")) return Answer{500, R"({"message":"info is broken"})"};
        if (r.target.ends_with("/start")) return Answer{500, R"({"message":"cannot start"})"};
        if (r.target.find("/containers/create") != std::string::npos) return Answer{201, R"({"Id":"abc"})"};
        return Answer{200, "{}"};
    };
    // The missing network is noticed only after the pull, so that case still records one request.
    // After the failed pull the engine is asked whether it already has the image; that answer is
    // 404 too, so the pull's own error is reported.
    const std::vector<Case> cases = {
        {"a host directory under a regular file fails before anything is asked",
         [](auto& s, const auto& dir) {
             // The temporary stream closes at the end of this statement, so a regular file stands
             // where the parent directory of "file/ai" would have to be.
             std::ofstream(dir / "file").put('x');
             s.host_dirs = {dir / "file/ai"};
         },
         fine, "create {dir}/file/ai ({dir}/file is not a directory)", {}},
        {"no network: the image is pulled, nothing is created",
         [](auto& s, const auto&) { s.networks.clear(); }, fine, "c has no network",
         {"POST /v1.53/images/create?fromImage=img&platform=linux%2Famd64"}},
        {"a failed pull of an image the engine lacks ends the create with the pull's error",
         [](auto&, const auto&) {},
         [](const RecordedRequest&) { return Answer{404, R"({"message":"no such image"})"}; },
         "pull img: engine answered 404: no such image",
         {"POST /v1.53/images/create?fromImage=img&platform=linux%2Famd64", "GET /v1.53/images/img/json"}},
        {"a refused create carries the engine's words",
         [](auto&, const auto&) {},
         [](const RecordedRequest& r) {
             if (r.target.find("/containers/create") != std::string::npos) {
                 return Answer{409, R"({"message":"the name c is already in use"})"};
             }
             return Answer{200, "{}"};
         },
         "create c (engine answered 409: the name c is already in use)",
         {"POST /v1.53/images/create?fromImage=img&platform=linux%2Famd64", "GET /v1.53/info", "POST /v1.53/containers/create?name=c&platform=linux%2Famd64"}},
        {"a failed start after a good create; a failed info is no error",
         [](auto&, const auto&) {}, fine, "start c (engine answered 500: cannot start)",
         {"POST /v1.53/images/create?fromImage=img&platform=linux%2Famd64", "GET /v1.53/info", "POST /v1.53/containers/create?name=c&platform=linux%2Famd64",
          "POST /v1.53/containers/c/start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto socket = (dir.path() / "engine.sock").string();
        plan::ContainerSpec spec;
        spec.name = "c";
        spec.image = "img";
        spec.platform = "linux/amd64";
        spec.networks = {"n"};
        c.change(spec, dir.path());
        test::run_task([&]() -> Task<void> {
            auto engine = test::EngineDouble::start(co_await boost::asio::this_coro::executor, socket, c.engine);
            auto done = co_await connected(socket)->create(spec, PublishLogins{});
            EXPECT_FALSE(done.has_value());
            if (!done) {
                auto expected = c.error;
                // Puts the real directory in for every placeholder, since the first case's message
                // names it twice. The 5 is the length of "{dir}".
                for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
                    expected.replace(at, 5, dir.path().string());
                }
                EXPECT_EQ(done.error().display(), expected);
            }
            EXPECT_EQ(engine->targets(), c.targets);
            engine->stop();
        }());
    }
}

}  // namespace
}  // namespace morvane::host_core::docker
