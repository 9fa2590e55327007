// Image pulls against a stand-in engine and a stand-in docker program: which of the three
// ways a pull takes, the exact request and command line, and every way it can fail. What
// a real registry says is in registry_pull_test.cpp.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <boost/asio/this_coro.hpp>

#include "host_core/docker/docker_host.hpp"
#include "host_core/docker/engine_json.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/engine_double.hpp"
#include "host_core/support/owners.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::docker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Answer;
using test::EngineDouble;
using test::RecordedRequest;
using TempDir = builder::testing::TempDir;
using ScopedEnv = builder::testing::ScopedEnv;

constexpr const char* IMAGE = "reg.example/app:1";
constexpr const char* CREATE = "POST /v1.53/images/create?fromImage=reg.example%2Fapp%3A1&platform=linux%2Farm64";
constexpr const char* INSPECT = "GET /v1.53/images/reg.example%2Fapp:1/json";

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A docker program that records its arguments, environment and process id beside itself
// and then does what the file "mode" beside it says.
void write_docker_stand_in(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "docker") << R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" >"$here/args"
env >"$here/env"
echo $$ >"$here/pid"
readlink /proc/$$/fd/3 >"$here/socket"
case $(cat "$here/mode" 2>/dev/null) in
  denied)
    printf 'Using default tag: latest\nError response from daemon: pull access denied for app, repository does not exist or may require '"'"'docker login'"'"'\r\n  \n' >&2
    exit 1 ;;
  slow) exec sleep 30 ;;
  killed) kill -KILL $$ ;;
  *) echo sha256:0123; exit 0 ;;
esac
)";
    fs::permissions(dir / "docker", fs::perms::owner_all);
}

std::string config_for(const std::string& registry) {
    return R"({"auths":{")" + registry + R"(":{"username":"alice","password":"alice-pw"}}})";
}

dpod_record::HomeBuilderPublish publish_with(std::string config) {
    dpod_record::HomeBuilderPublish p;
    p.docker_config_json = std::move(config);
    return p;
}

// Where the docker program is looked for: `dir` only, or nowhere.
CliEnv only_in(const std::optional<fs::path>& dir) {
    CliEnv env;
    env.usual.clear();
    if (dir) env.path = dir->string();
    return env;
}

struct Outcome {
    Status pulled;
    std::vector<RecordedRequest> requests;
    std::vector<std::string> targets;
};

// One `pull` of `image` against a stand-in engine answering with `engine`, with the docker
// program looked for only in `cli_dir` (when given).
Outcome pull_once(const TempDir& dir, const std::string& image, const std::optional<dpod_record::HomeBuilderPublish>& settings,
                  std::function<Answer(const RecordedRequest&)> engine, std::optional<fs::path> cli_dir,
                  std::chrono::milliseconds limit = 20s) {
    const auto socket = (dir / "engine.sock").string();
    return runtime::block_on([&]() -> Task<Outcome> {
        auto double_ = EngineDouble::start(co_await boost::asio::this_coro::executor, socket, engine);
        DockerHost host(std::make_unique<EngineClient>(socket), std::nullopt);
        host.set_pull_options(PullOptions{limit, only_in(cli_dir)});
        Outcome out;
        out.pulled = co_await host.pull(image, "linux/arm64", PublishLogins::read(settings));
        out.requests = double_->requests();
        out.targets = double_->targets();
        double_->stop();
        co_return out;
    }());
}

Answer pulled_fine(const RecordedRequest& r) {
    if (r.target.find("/images/create") != std::string::npos) {
        return Answer{200, "{\"status\":\"Pulling from app\"}\r\n{\"status\":\"Digest: sha256:00\"}\r\n"};
    }
    return Answer{404, R"({"message":"no such image"})"};
}

// One `pull` of IMAGE without publish settings against a stand-in engine at `socket`
// answering with `engine`, the docker program looked for as `env` says.
Status pull_found(const std::string& socket, const CliEnv& env, std::function<Answer(const RecordedRequest&)> engine) {
    return runtime::block_on([&]() -> Task<Status> {
        auto double_ = EngineDouble::start(co_await boost::asio::this_coro::executor, socket, engine);
        DockerHost host(std::make_unique<EngineClient>(socket), std::nullopt);
        host.set_pull_options(PullOptions{20s, env});
        auto out = co_await host.pull(IMAGE, "linux/arm64", PublishLogins::read(std::nullopt));
        double_->stop();
        co_return out;
    }());
}

TEST(ImagePull, UsesCredentialsElseTheDockerProgramElseTheAnonymousEngineApi) {
    struct Case {
        std::string name;
        std::optional<std::string> config;
        bool program;
        std::vector<std::string> targets;
        bool with_header;
    };
    const std::vector<Case> cases = {
        {"no publish settings, a docker program: the program pulls", std::nullopt, true, {}, false},
        {"credentials for the registry win over the program", config_for("reg.example"), true, {CREATE}, true},
        {"credentials for other registries only: the program", config_for("other.example"), true, {}, false},
        {"credentials for other registries only, no program: anonymous", config_for("other.example"), false, {CREATE},
         false},
        {"nothing at all: anonymous", std::nullopt, false, {CREATE}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.program) write_docker_stand_in(dir / "bin");
        std::optional<dpod_record::HomeBuilderPublish> settings;
        if (c.config) settings = publish_with(*c.config);
        auto out = pull_once(dir, IMAGE, settings, pulled_fine, dir / "bin");
        EXPECT_TRUE(out.pulled.has_value()) << out.pulled.error().display();
        EXPECT_EQ(out.targets, c.targets);
        // The program ran exactly when the engine was not asked.
        EXPECT_EQ(fs::exists(dir / "bin/args"), c.targets.empty());
        if (!out.requests.empty()) {
            EXPECT_EQ(out.requests[0].headers.contains("x-registry-auth"), c.with_header);
        }
        if (c.with_header && !out.requests.empty()) {
            DockerCredentials sent;
            sent.username = "alice";
            sent.password = "alice-pw";
            sent.serveraddress = "reg.example";
            EXPECT_EQ(out.requests[0].headers.at("x-registry-auth"), registry_auth_header(sent));
        }
    }
}

TEST(ImagePull, RunsTheDockerProgramAgainstTheDaemonsEngineWithoutTheApiKey) {
    TempDir dir;
    write_docker_stand_in(dir / "bin");
    ScopedEnv key("MORVANE_API_KEY", "secret-api-key");
    ScopedEnv elsewhere("DOCKER_HOST", "tcp://198.51.100.7:2375");
    auto out = pull_once(dir, IMAGE, std::nullopt, pulled_fine, dir / "bin");
    ASSERT_TRUE(out.pulled.has_value()) << out.pulled.error().display();

    // The engine is named by the socket file the daemon checked, held open for the program.
    EXPECT_EQ(read_file(dir / "bin/args"),
              "-H\nunix:///proc/self/fd/3\npull\n--quiet\n--platform=linux/arm64\n--\nreg.example/app:1\n");
    EXPECT_EQ(read_file(dir / "bin/socket"), (dir / "engine.sock").string() + "\n");
    const auto env = read_file(dir / "bin/env");
    EXPECT_EQ(env.find("MORVANE_API_KEY"), std::string::npos);
    // Its PATH holds of its list the directories no other user can add a name to.
    EXPECT_NE(env.find("\nPATH=" + launch::checked_path_value(cli_path_dirs(dir / "bin/docker", only_in(dir / "bin"))) +
                       "\n"),
              std::string::npos)
        << env;
    EXPECT_EQ(env.find("DOCKER_HOST"), std::string::npos) << "the engine is named on its command line alone";
}

// The program is run as root when found: one another user could have written, or put in
// a directory of theirs, is never run. Here it is where root's HOME would lead the search,
// and the PATH holds no other; the pull goes to the engine without the program's logins,
// its failure names the program refused and why, and the log does at every pull.
TEST(ImagePull, NeverRunsADockerProgramAnotherUserCouldHaveWritten) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path planted = home / ".docker/bin/docker";
    fs::create_directories(planted.parent_path());
    std::ofstream(planted) << "#!/bin/sh\nid -u >" << (dir / "ran").string() << "\nexit 0\n";
    fs::permissions(planted, fs::perms(0755));
    for (const auto& path : {home, home / ".docker", home / ".docker/bin", planted}) test::give_away(path);
    fs::create_directories(dir / "sbin");
    ScopedEnv home_var("HOME", home.string());
    ScopedEnv path_var("PATH", (dir / "sbin").string());
    CliEnv env = CliEnv::current();
    env.usual.clear();
    ASSERT_EQ(cli_candidates(env).back(), planted);

    const auto socket = (dir / "engine.sock").string();
    for (const bool engine_pulls : {true, false}) {
        SCOPED_TRACE(engine_pulls ? "the engine pulls" : "the engine refuses");
        builder::testing::LogCapture logs;
        auto answer = [&](const RecordedRequest& r) {
            if (engine_pulls) return pulled_fine(r);
            if (r.target.find("/images/create") != std::string::npos) return Answer{500, R"({"message":"unauthorized"})"};
            return Answer{404, R"({"message":"no such image"})"};
        };
        auto pulled = pull_found(socket, env, answer);
        EXPECT_FALSE(fs::exists(dir / "ran")) << "uid " << read_file(dir / "ran") << " ran the planted program";
        const auto refused = logs.named("program refused");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0]["program"], planted.string());
        const std::string reason = home.string() + " is owned by uid 65534";
        EXPECT_NE(refused[0]["reason"].get<std::string>().find(reason), std::string::npos) << refused[0];
        if (engine_pulls) {
            EXPECT_TRUE(pulled.has_value()) << pulled.error().display();
            continue;
        }
        ASSERT_FALSE(pulled.has_value());
        const auto shown = pulled.error().display();
        EXPECT_NE(shown.find("; refused docker program " + planted.string() + " (" + reason), std::string::npos) << shown;
    }
}

TEST(ImagePull, FailuresGiveWayOnlyToALocalImage) {
    struct Case {
        std::string name;
        std::string image;
        std::optional<std::string> config;
        std::optional<std::string> program_mode;  // the docker program's behaviour, when there is one
        std::function<Answer(const RecordedRequest&)> engine;
        std::string error;  // empty: the pull succeeds
        std::vector<std::string> targets;
    };
    auto stream_error = [](bool local) {
        return [local](const RecordedRequest& r) {
            if (r.method == "POST") {
                return Answer{200, "{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":\"manifest unknown\"},"
                                   "\"error\":\"manifest unknown\"}\n{\"status\":\"never read\"}\n"};
            }
            return local ? Answer{200, R"({"Id":"sha256:1"})"} : Answer{404, R"({"message":"no such image"})"};
        };
    };
    auto engine_refuses = [](const RecordedRequest& r) {
        if (r.method == "POST") return Answer{500, R"({"message":"login as alice with alice-pw: unauthorized"})"};
        return Answer{404, R"({"message":"no such image"})"};
    };
    auto cut_short = [](const RecordedRequest& r) {
        if (r.method == "POST") return Answer{200, "{\"status\":\"Pulling\"}\n{\"status\":\"Down"};
        return Answer{404, "{}"};
    };
    auto stalls = [](const RecordedRequest& r) {
        if (r.method == "POST") return Answer{200, "", true};
        return Answer{404, "{}"};
    };
    auto local_only = [](const RecordedRequest& r) {
        if (r.method == "POST") return Answer{500, R"({"message":"registry unreachable"})"};
        return Answer{200, R"({"Id":"sha256:1"})"};
    };
    const std::optional<std::string> none;
    const std::vector<Case> cases = {
        {"the first error in the progress stream ends the pull", IMAGE, none, none, stream_error(false),
         "pull reg.example/app:1: manifest unknown", {CREATE, INSPECT}},
        {"a failed pull of an image the engine holds uses that image", IMAGE, none, none, stream_error(true), "",
         {CREATE, INSPECT}},
        {"an engine error: credentials redacted, a hint at the publish settings", IMAGE, config_for("reg.example"), none,
         engine_refuses,
         "pull reg.example/app:1: engine answered 500: login as <redacted> with <redacted>: unauthorized; "
         "check the host's publish registry authorization or Docker login",
         {CREATE, INSPECT}},
        {"a stream that stops inside an object", IMAGE, none, none, cut_short,
         "pull reg.example/app:1: undecodable engine answer: the stream ends inside a value", {CREATE, INSPECT}},
        {"an engine that never answers: the time limit", IMAGE, none, none, stalls, "pull reg.example/app:1 timed out",
         {CREATE, INSPECT}},
        {"unreadable publish settings end the pull before anything, local image or not", IMAGE, "", none, local_only,
         "invalid host publish Docker config", {}},
        {"the program refused access, the engine holds the image", "app", none, "denied", local_only, "",
         {"GET /v1.53/images/app/json"}},
        {"the program refused access and the engine lacks the image: its last line and a login hint", "app", none,
         "denied", stalls,
         "pull app: Error response from daemon: pull access denied for app, repository does not exist or may "
         "require 'docker login'; run `docker login index.docker.io`",
         {"GET /v1.53/images/app/json"}},
        {"a program killed by another party: the signal is named", "app", none, "killed", stalls,
         "pull app: docker ended by signal 9 (KILL)", {"GET /v1.53/images/app/json"}},
        {"a program that takes too long is stopped at the time limit", IMAGE, none, "slow", stalls,
         "pull reg.example/app:1 timed out", {INSPECT}},
        {"an image that would read as an option is never given to the program", "--output=/etc/passwd", none, "ok",
         [](const RecordedRequest&) { return Answer{404, "{}"}; },
         "pull --output=/etc/passwd: an image reference cannot begin with \"-\"",
         {"GET /v1.53/images/--output=%2Fetc%2Fpasswd/json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::optional<fs::path> cli_dir;
        if (c.program_mode) {
            write_docker_stand_in(dir / "bin");
            std::ofstream(dir / "bin/mode") << *c.program_mode;
            cli_dir = dir / "bin";
        }
        std::optional<dpod_record::HomeBuilderPublish> settings;
        if (c.config) settings = publish_with(*c.config);
        // The engine's answers to the local image check never stall, so the limit only
        // bounds the pull itself.
        auto engine = [&c](const RecordedRequest& r) {
            auto answer = c.engine(r);
            if (r.method == "GET" && answer.stall) return Answer{404, R"({"message":"no such image"})"};
            return answer;
        };
        auto out = pull_once(dir, c.image, settings, engine, cli_dir, 500ms);
        if (c.error.empty()) {
            EXPECT_TRUE(out.pulled.has_value()) << out.pulled.error().display();
        } else {
            ASSERT_FALSE(out.pulled.has_value());
            EXPECT_EQ(out.pulled.error().display(), c.error);
            EXPECT_EQ(out.pulled.error().code, 2);
        }
        EXPECT_EQ(out.targets, c.targets);
        if (c.program_mode == "slow") {
            const auto pid = std::stoi(read_file(dir / "bin/pid"));
            EXPECT_NE(::kill(pid, 0), 0) << "the docker program outlived its pull";
        }
        if (c.image.starts_with('-')) {
            EXPECT_FALSE(fs::exists(dir / "bin/args"));
        }
    }
}

TEST(ImagePull, AProgramThatCannotRunNamesItsPath) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    // Executable, but its interpreter is nowhere.
    std::ofstream(dir / "bin/docker") << "#!/nonexistent/sh\n";
    fs::permissions(dir / "bin/docker", fs::perms(0755));
    auto out = pull_once(dir, IMAGE, std::nullopt, pulled_fine, dir / "bin");
    ASSERT_FALSE(out.pulled.has_value());
    const auto shown = out.pulled.error().display();
    EXPECT_TRUE(shown.starts_with("run " + (dir / "bin/docker").string() + " pull (")) << shown;
    EXPECT_EQ(out.targets, std::vector<std::string>{INSPECT});
}

// The program reads its logins and settings in the home: in a home everyone may write in,
// or with another user's ~/.docker, it is not run, and the pull says why.
TEST(ImagePull, TheProgramIsNotRunWithAHomeOrDockerSettingsAnotherUserCouldHaveWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        const char* what;
        mode_t home_mode;
        uid_t docker_owner;
        std::string fault;  // {0}: the home
    };
    const Case cases[] = {
        {"a home everyone may write in", 01777, 0, "{0} can be written by group or others (mode 1777)"},
        {"another user's ~/.docker", 0755, 65534, "{0}/.docker is owned by uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_docker_stand_in(dir / "bin");
        const fs::path home = dir / "home";
        fs::create_directories(home / ".docker");
        fs::permissions(home, static_cast<fs::perms>(c.home_mode));
        ASSERT_EQ(::chown((home / ".docker").c_str(), c.docker_owner, c.docker_owner), 0);
        ScopedEnv variable("HOME", home.string());
        auto out = pull_once(dir, IMAGE, std::nullopt, pulled_fine, dir / "bin");
        ASSERT_FALSE(out.pulled.has_value());
        const auto shown = out.pulled.error().display();
        EXPECT_TRUE(shown.starts_with(fmt::format(fmt::runtime("pull {1}: HOME {0} is refused: " + c.fault + "; "),
                                                  home.string(), IMAGE)))
            << shown;
        EXPECT_FALSE(fs::exists(dir / "bin/args")) << "the program ran";
    }

    // DOCKER_CONFIG takes the place of ~/.docker, and is held to its rule.
    TempDir dir;
    write_docker_stand_in(dir / "bin");
    const fs::path home = dir / "home";
    const fs::path theirs = dir / "theirs";
    fs::create_directories(home);
    fs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    ScopedEnv variable("HOME", home.string());
    ScopedEnv docker_config("DOCKER_CONFIG", theirs.string());
    auto out = pull_once(dir, IMAGE, std::nullopt, pulled_fine, dir / "bin");
    ASSERT_FALSE(out.pulled.has_value());
    const auto shown = out.pulled.error().display();
    EXPECT_TRUE(shown.starts_with(
        fmt::format("pull {}: DOCKER_CONFIG {} is refused: {} is owned by uid 65534", IMAGE, theirs.string(), theirs.string())))
        << shown;
    EXPECT_FALSE(fs::exists(dir / "bin/args")) << "the program ran";
}

// The credential helpers the program's settings may name read their own settings in the
// home, and some run programs those name: gpg (for pass) the agent-program of its
// gpg.conf, the AWS helper a credential_process. Each such entry of uid 65534's, or one
// others may write, fails the pull naming it before the program runs, whether or not a
// helper is there; root's own closed ones are read.
TEST(ImagePull, TheProgramIsNotRunWithSettingsOfItsCredentialHelpersAnotherUserCouldHaveWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        const char* what;
        const char* script;  // run in the home, as root
        const char* fault;   // {0}: the home, {1}: the scratch directory; empty: pulled
    };
    const Case cases[] = {
        {"gpg's home of theirs", "mkdir .gnupg && chown 65534 .gnupg", "{0}/.gnupg is owned by uid 65534"},
        {"root's link to gpg's home of theirs", "mkdir ../theirs && chown 65534 ../theirs && ln -s ../theirs .gnupg",
         "{1}/theirs is owned by uid 65534"},
        {"gpg's settings of theirs in root's gpg home",
         "mkdir -m 700 .gnupg && echo 'agent-program /x' > .gnupg/gpg.conf && chown 65534 .gnupg/gpg.conf",
         "{0}/.gnupg/gpg.conf is owned by uid 65534"},
        {"gpg agent's settings others may write",
         "mkdir -m 700 .gnupg && touch .gnupg/gpg-agent.conf && chmod 666 .gnupg/gpg-agent.conf",
         "{0}/.gnupg/gpg-agent.conf can be written by group or others (mode 0666)"},
        {"pass's store of theirs", "mkdir .password-store && chown 65534 .password-store",
         "{0}/.password-store is owned by uid 65534"},
        {"the AWS settings directory open to all", "mkdir .aws && chmod 777 .aws",
         "{0}/.aws can be written by group or others (mode 0777)"},
        {"AWS settings of theirs", "mkdir .aws && echo '[default]' > .aws/config && chown 65534 .aws/config",
         "{0}/.aws/config is owned by uid 65534"},
        {"root's own", "mkdir -m 700 .gnupg .password-store .aws && touch .gnupg/gpg.conf .aws/config .aws/credentials",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_docker_stand_in(dir / "bin");
        const fs::path home = dir / "home";
        fs::create_directories(home);
        builder::testing::shell(fmt::format("cd {} && {}", home.string(), c.script));
        ScopedEnv variable("HOME", home.string());
        auto out = pull_once(dir, IMAGE, std::nullopt, pulled_fine, dir / "bin");
        if (*c.fault == '\0') {
            EXPECT_TRUE(out.pulled.has_value()) << out.pulled.error().display();
            EXPECT_TRUE(fs::exists(dir / "bin/args")) << "the program ran";
            continue;
        }
        ASSERT_FALSE(out.pulled.has_value());
        const auto shown = out.pulled.error().display();
        const std::string expected = fmt::format(fmt::runtime("pull {2}: HOME {0} is refused: " + std::string(c.fault) + "; "),
                                                 home.string(), dir.path().string(), IMAGE);
        EXPECT_TRUE(shown.starts_with(expected)) << shown;
        EXPECT_FALSE(fs::exists(dir / "bin/args")) << "the program ran";
    }
}

// The docker program reads TMPDIR, and the credential helpers it starts reach the session
// bus by its address or in the runtime directory: each is passed only where no other user
// can change what it names, against real buses of root's and of uid 65534's. One left
// out is logged saying why; the pull goes on without it.
TEST(ImagePull, TheProgramGetsItsTemporaryAndRuntimeDirectoriesAndBusOnlyWhereNoOtherUserCanChangeThem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    write_docker_stand_in(dir / "bin");
    const fs::path ours = dir / "ours", theirs = dir / "theirs", sticky = dir / "sticky", home = dir / "home";
    for (const auto& made : {ours, theirs, sticky, home}) fs::create_directories(made);
    test::chmod_to(dir.path(), 0755);  // so that uid 65534 reaches a directory of theirs in it
    for (const auto& closed : {ours, theirs, home}) test::chmod_to(closed, 0700);
    test::chmod_to(sticky, 01777);
    test::give_away(theirs);
    const auto bus_of = [](uid_t uid, const fs::path& socket) {
        return builder::testing::listen_at(
            uid, {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + socket.string()}, socket);
    };
    auto root_bus = bus_of(0, ours / "bus");
    auto their_bus = bus_of(test::NOBODY, theirs / "bus");
    ASSERT_TRUE(root_bus && their_bus);
    ScopedEnv home_var("HOME", home.string());

    // A D-Bus address value escapes any byte but [-0-9A-Za-z_/.\*] as %XX.
    std::string escaped;
    for (const char c : (ours / "bus").string()) escaped += c == '-' ? std::string("%2d") : std::string(1, c);
    struct Case {
        const char* variable;
        std::string value;
        std::string reason;  // empty: passed; {0}: the scratch directory
    };
    const Case cases[] = {
        {"TMPDIR", ours.string(), ""},
        {"TMPDIR", sticky.string(), ""},
        {"TMPDIR", theirs.string(), "{0}/theirs is owned by uid 65534"},
        {"XDG_RUNTIME_DIR", ours.string(), ""},
        {"XDG_RUNTIME_DIR", sticky.string(), "{0}/sticky can be written by group or others (mode 1777)"},
        {"XDG_RUNTIME_DIR", theirs.string(), "{0}/theirs is owned by uid 65534"},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (ours / "bus").string() + ",guid=0123456789abcdef0123456789abcdef", ""},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + escaped, ""},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (theirs / "bus").string(), "{0}/theirs is owned by uid 65534"},
        // Every address of a list is one the program's helpers may connect to.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (ours / "bus").string() + ";unix:path=" + (theirs / "bus").string(),
         "{0}/theirs is owned by uid 65534"},
        // A name anyone may bind first.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=/tmp/dbus-morvane", "unix:abstract=/tmp/dbus-morvane names no socket file (unix:path=)"},
        {"DBUS_SESSION_BUS_ADDRESS", "tcp:host=127.0.0.1,port=4", "tcp:host=127.0.0.1,port=4 names no socket file (unix:path=)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}={}", c.variable, c.value));
        const std::string variable = c.variable;
        const auto only = [&](std::string_view name) { return variable == name ? std::optional(c.value) : std::nullopt; };
        ScopedEnv tmpdir("TMPDIR", only("TMPDIR"));
        ScopedEnv runtime_dir("XDG_RUNTIME_DIR", only("XDG_RUNTIME_DIR"));
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", only("DBUS_SESSION_BUS_ADDRESS"));
        builder::testing::LogCapture logs;
        auto out = pull_once(dir, IMAGE, std::nullopt, pulled_fine, dir / "bin");
        ASSERT_TRUE(out.pulled.has_value()) << out.pulled.error().display();

        const std::string seen = "\n" + read_file(dir / "bin/env");
        const auto left_out = logs.named("variable left out");
        if (c.reason.empty()) {
            EXPECT_NE(seen.find(fmt::format("\n{}={}\n", variable, c.value)), std::string::npos) << seen;
            EXPECT_TRUE(left_out.empty()) << left_out[0];
            continue;
        }
        EXPECT_EQ(seen.find("\n" + variable + "="), std::string::npos) << seen;
        ASSERT_EQ(left_out.size(), 1u);
        EXPECT_EQ(left_out[0]["variable"], variable);
        EXPECT_EQ(left_out[0]["reason"], fmt::format(fmt::runtime(c.reason), dir.path().string()));
    }
}

// A home of root's closed to others below a sticky directory (/tmp, say) is the daemon's
// as much as any: the docker program found in its ~/.docker/bin runs, and that directory
// is on the program's PATH for its credential helpers too; the sticky directory itself
// never is.
TEST(ImagePull, AClosedHomeBelowAStickyDirectoryLeadsToTheProgramAndItsHelpers) {
    TempDir dir;
    const fs::path sticky = dir / "sticky";
    const fs::path home = sticky / "home";
    write_docker_stand_in(home / ".docker/bin");
    test::chmod_to(sticky, 01777);
    test::chmod_to(home, 0700);
    ScopedEnv home_var("HOME", home.string());
    CliEnv env;
    env.usual.clear();
    env.home = home;
    env.path = sticky.string();
    const auto socket = (dir / "engine.sock").string();
    auto pulled = pull_found(socket, env, pulled_fine);
    ASSERT_TRUE(pulled.has_value()) << pulled.error().display();
    const std::string seen = "\n" + read_file(home / ".docker/bin/env");
    const auto at = seen.find("\nPATH=");
    ASSERT_NE(at, std::string::npos) << "the program in the home did not run";
    const std::string path = seen.substr(at + 6, seen.find('\n', at + 1) - at - 6);
    EXPECT_TRUE(path.starts_with((home / ".docker/bin").string() + ":")) << path;
    EXPECT_EQ((":" + path + ":").find(":" + sticky.string() + ":"), std::string::npos) << path;
}

TEST(ProgressStream, CutsValuesWhateverTheChunks) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> values;
        bool drained;
    };
    const std::vector<Case> cases = {
        {{"{\"a\":1}\r\n{\"b\":[2,{}]}\n"}, {"{\"a\":1}", "{\"b\":[2,{}]}"}, true},
        {{"{\"a\":", "1}{\"b\"", ":2}  "}, {"{\"a\":1}", "{\"b\":2}"}, true},
        {{"{\"s\":\"}{\\\"\"}", "\n[1]"}, {"{\"s\":\"}{\\\"\"}", "[1]"}, true},
        {{"{\"s\":\"\\\\\"}"}, {"{\"s\":\"\\\\\"}"}, true},
        {{"{\"open\":{"}, {}, false},
        {{"\n \r\n"}, {}, true},
    };
    for (const auto& c : cases) {
        JsonValueStream stream;
        std::vector<std::string> values;
        for (const auto& chunk : c.chunks) {
            stream.push(chunk);
            while (true) {
                auto value = stream.next();
                ASSERT_TRUE(value.has_value()) << value.error().text;
                if (!*value) break;
                values.push_back(**value);
            }
        }
        EXPECT_EQ(values, c.values) << c.chunks.front();
        EXPECT_EQ(stream.drained(), c.drained) << c.chunks.front();
    }

    JsonValueStream stray;
    stray.push("{}\n\"text\"");
    EXPECT_TRUE(stray.next().has_value());
    EXPECT_FALSE(stray.next().has_value());

    JsonValueStream runaway(64);
    runaway.push("{\"a\":\"" + std::string(100, 'x'));
    EXPECT_FALSE(runaway.next().has_value());
}

}  // namespace
}  // namespace morvane::host_core::docker
