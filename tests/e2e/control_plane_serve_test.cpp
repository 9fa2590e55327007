// The control-plane stand-in as the README offers it for trying the daemon by hand: its
// help, and `serve` answering the heartbeat and the backup proxy, so that `run`,
// `backup`, `snapshots` and `restore` all work against it.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/support/hostd.hpp"
#include "host_core/api/api_client.hpp"
#include "runtime/runtime.hpp"
#include "support/podman.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in program started with `args`, its output going to files under `root`.
Hostd stand_in(const fs::path& root, const std::vector<std::string>& args) {
    // The two empty lists add no environment variable and no step between fork and exec. The last
    // argument names the program to start, where `hostd` below leaves it out and gets the daemon.
    return Hostd(root, args, {}, {}, MORVANE_CONTROL_PLANE_EXE);
}

// The base URL `serve` printed, once it has.
std::optional<std::string> base_url(Hostd& serve, std::chrono::milliseconds limit) {
    // The deadline is on the steady clock, so a change of the system's time neither shortens nor
    // lengthens the wait.
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        const std::string text = serve.out();
        const auto at = text.find("serving ");
        // Output may be read while its line is half written, so both marks must be there. If the
        // first is missing, `at` is npos, the search from there finds nothing, and the loop goes
        // on.
        const auto end = text.find(" with api key", at);
        if (at != std::string::npos && end != std::string::npos) return text.substr(at + 8, end - at - 8);
        if (serve.wait(20ms)) break;
    }
    return std::nullopt;
}

// Every command of a test shares one `root`, which is how the configuration that `config init`
// writes is found by the later `run`, `status`, `backup` and `restore`. Each test gets a fresh
// fixture object and so a directory of its own.
class ControlPlaneServe : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose over the six X in the buffer it is given, so the
        // pattern has to be a string of our own that can be changed, not a literal.
        std::string pattern = (fs::temp_directory_path() / "morvane-e2e-serve-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "home");
    }
    void TearDown() override {
        // With an error code, remove_all reports a failure there instead of throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    struct Outcome {
        // No exit status is -1, so it marks a command that had not ended within its limit. The
        // callers' comparison with 0 then fails and shows what was printed so far.
        int status = -1;
        std::string out, err;
    };
    Outcome hostd(const std::vector<std::string>& args) {
        Hostd run(root, args, {"MORVANE_API_KEY=try-key"});
        auto status = run.wait(120s);
        return {status.value_or(-1), run.out(), run.err()};
    }

    // env-1's `ai` directory, given a file, backs up into `store` and lists its snapshot.
    void backs_up(const fs::path& store) {
        // An ofstream makes no directories, so `ai` must be there before this helper is called:
        // one test creates it itself, the other relies on the daemon's turn having made it.
        std::ofstream(root / "data" / "env-1" / "ai" / "notes.md") << "remember\n";
        auto r = hostd({"backup", "--env", "env-1"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(fs::exists(store / "env-1" / "config"));
        r = hostd({"snapshots", "--env", "env-1"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("env:env-1"), std::string::npos) << r.out;
    }

    fs::path root;
};

TEST_F(ControlPlaneServe, HelpIsPrintedAndNoServerStarted) {
    // Help has to win wherever it stands: in the third row it follows a complete `--port 1`, which
    // would otherwise be a request to serve.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                                  std::vector<std::string>{"serve", "--help"},
                                                  std::vector<std::string>{"serve", "--port", "1", "-h"},
                                                  std::vector<std::string>{"try", "--help"}}) {
        SCOPED_TRACE(args.back());
        Hostd help = stand_in(root, args);
        ASSERT_EQ(help.wait(30s), 0) << help.err();
        EXPECT_TRUE(help.out().starts_with("usage: morvane-control-plane try")) << help.out();
        EXPECT_NE(help.out().find("--store DIR"), std::string::npos) << help.out();
        EXPECT_EQ(help.out().find("serving"), std::string::npos) << help.out();
        EXPECT_EQ(help.err(), "");
    }
    Hostd wrong = stand_in(root, {"sever"});
    EXPECT_EQ(wrong.wait(30s), 2);
    EXPECT_TRUE(wrong.err().starts_with("morvane-control-plane: unknown command sever\n\nusage: ")) << wrong.err();

    // `serve --help` names each option with its default, and what `--tls` prints.
    Hostd help = stand_in(root, {"serve", "--help"});
    ASSERT_EQ(help.wait(30s), 0) << help.err();
    // The texts are compared character by character, spacing included, so aligning the help's
    // columns anew means changing these rows as well.
    for (const char* shown : {"--port N            the port, 0 to 65535 (default: 0, any free port)",
                              "--api-key KEY       the bearer key every call must carry (default: test-api-key)",
                              "print that authority's certificate (PEM)", "SSL_CERT_FILE", "(default: plain HTTP)",
                              "--assignments FILE", "(default: none)", "directory in /tmp, which is left in place"}) {
        EXPECT_NE(help.out().find(shown), std::string::npos) << shown << "\n" << help.out();
    }
}

// A command line the stand-in cannot use is refused with exit status 2, naming the problem,
// and nothing is served: no port taken modulo 65,536, no option passed over.
TEST_F(ControlPlaneServe, AnUnusableCommandLineIsAUsageError) {
    // The table is built inside the test because some rows need `root`, which SetUp has set by
    // then. Taken modulo 65,536, port 70000 would become 4464 and -1 would become 65535. Where an
    // option follows one that needs a value, as in `--port --tls`, it is not swallowed as that
    // value, and even `--help` in that place is refused.
    const struct {
        std::vector<std::string> args;
        std::string problem;
    } rows[] = {
        {{"serve", "--port", "abc"}, "--port abc is not a number from 0 to 65535"},
        {{"serve", "--port", "70000"}, "--port 70000 is not a number from 0 to 65535"},
        {{"serve", "--port", "99999"}, "--port 99999 is not a number from 0 to 65535"},
        {{"serve", "--port", "-1"}, "--port -1 is not a number from 0 to 65535"},
        {{"serve", "--port"}, "--port needs a value"},
        {{"serve", "--store"}, "--store needs a value"},
        {{"serve", "--verbose"}, "unknown option --verbose"},
        {{"serve", "--tls", "extra"}, "unknown option extra"},
        {{"try", "--hostd"}, "--hostd needs a value"},
        {{"try", "--once"}, "unknown option --once"},
        {{"serve", "--port", "--tls"}, "--port needs a value"},
        {{"serve", "--assignments", "--tls"}, "--assignments needs a value"},
        {{"serve", "--api-key", "--help"}, "--api-key needs a value"},
        {{"serve", "--tls", "--tls"}, "--tls is given twice"},
        {{"serve", "--port", "1", "--port", "2"}, "--port is given twice"},
        {{"serve", "--assignments", (root / "missing.json").string()},
         "--assignments " + (root / "missing.json").string() + ": no such file"},
        {{"serve", "--assignments", root.string()}, "--assignments " + root.string() + " is a directory"},
        {{}, "no command"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.problem);
        Hostd refused = stand_in(root, row.args);
        EXPECT_EQ(refused.wait(30s), 2);
        // The problem must come first, followed by a blank line and the usage. The rest of the
        // usage text is left open, so it can change without touching this table.
        EXPECT_TRUE(refused.err().starts_with("morvane-control-plane: " + row.problem + "\n\nusage: ")) << refused.err();
        EXPECT_EQ(refused.out(), "");
    }
}

// A port another process holds is named plainly, with what to do about it, and nothing is
// served.
TEST_F(ControlPlaneServe, APortInUseIsNamedWithTheWayOut) {
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    // The zeroed port asks the kernel for any free one, so the test cannot collide with a fixed
    // port in use on the machine. getsockname then tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(held, 8), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // The port is stored in network byte order. Without ntohs, 8080 (0x1F90) would read as 36895
    // (0x901F) on a little-endian machine.
    const std::string port = std::to_string(ntohs(address.sin_port));
    Hostd serve = stand_in(root, {"serve", "--port", port});
    // Status 1, not the 2 of a usage error: the command line is well formed, and it is the
    // machine's state that stands in the way.
    EXPECT_EQ(serve.wait(30s), 1);
    EXPECT_EQ(serve.err(), "morvane-control-plane: port " + port +
                               " on 127.0.0.1 is in use by another process; choose another with --port, or --port 0 "
                               "for any free port\n");
    EXPECT_EQ(serve.out(), "");
    ::close(held);
}

// `serve --assignments FILE` answers each heartbeat with the file's assignments as it is
// then, naming this host where they leave it out; a file it cannot read fails the
// heartbeat, naming the file.
TEST_F(ControlPlaneServe, HeartbeatsAreAnsweredWithTheAssignmentsOfAFile) {
    const fs::path file = root / "assignments.json";
    std::ofstream(file) << R"([{"id": "a0000000-0000-0000-0000-000000000001", "environment_id": "env-1",
        "image": "localhost/agent:1", "desired": "running", "generation": 1, "instance_name": "box-1",
        "relay_tailnet_name": "relay", "home_tailnet_name": "home", "tailnet_login_server": "https://login.example",
        "bootstrap_nonce": "nonce-1"}])";
    Hostd serve = stand_in(root, {"serve", "--api-key", "try-key", "--store", (root / "store").string(),
                                  "--assignments", file.string()});
    const auto url = base_url(serve, 30s);
    ASSERT_TRUE(url.has_value()) << serve.out() << serve.err();
    // The client is used directly, without the daemon, so that each field of the answer can be
    // checked.
    auto client = host_core::api::ApiClient::create(*url, "try-key", {.heartbeat = 20s});
    ASSERT_TRUE(client.has_value()) << client.error().display();
    auto answer = runtime::block_on(client->heartbeat({}));
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->host.id, "host-1");
    // This stops the test if the list is empty, before the first element is read.
    ASSERT_EQ(answer->assignments.size(), 1u);
    const auto& a = answer->assignments[0];
    EXPECT_EQ(a.id, "a0000000-0000-0000-0000-000000000001");
    EXPECT_EQ(a.host_id, "host-1");
    EXPECT_EQ(a.host_owner_user_id, answer->host.owner_user_id);
    EXPECT_EQ(a.env_owner_user_id, answer->host.owner_user_id);
    EXPECT_EQ(a.instance_name, "box-1");

    // Read again for each heartbeat.
    std::ofstream(file) << R"([{"id": "a0000000-0000-0000-0000-000000000001", "environment_id": "env-1",
        "desired": "stopped"}])";
    answer = runtime::block_on(client->heartbeat({}));
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    ASSERT_EQ(answer->assignments.size(), 1u);
    EXPECT_EQ(answer->assignments[0].desired, "stopped");

    std::ofstream(file) << "[{";
    answer = runtime::block_on(client->heartbeat({}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().display().starts_with("heartbeat returned 500 Internal Server Error: " + file.string()))
        << answer.error().display();

    // A file without end is read up to what a heartbeat's answer may hold, and the stand-in
    // still stops at SIGTERM.
    fs::remove(file);
    // The old file is removed first because a link cannot be made over an existing name. Reading
    // /dev/zero never reaches an end, so the limit must apply while reading: 8388608 bytes is 8 ×
    // 1024 × 1024.
    fs::create_symlink("/dev/zero", file);
    answer = runtime::block_on(client->heartbeat({}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().display(), "heartbeat returned 500 Internal Server Error: " + file.string() +
                                            " is larger than 8388608 bytes, the most of a heartbeat's answer");

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(30s), 0) << serve.err();
}

// As the README has a new user do it: the stand-in serving, the daemon configured for it,
// a turn, a backup, the snapshots and a restore.
TEST_F(ControlPlaneServe, ServeAnswersTheHeartbeatAndTheBackupCalls) {
    const fs::path store = root / "store";
    Hostd serve = stand_in(root, {"serve", "--api-key", "try-key", "--store", store.string()});
    const auto url = base_url(serve, 30s);
    ASSERT_TRUE(url.has_value()) << serve.out() << serve.err();
    EXPECT_NE(serve.out().find("backup repositories under " + store.string()), std::string::npos) << serve.out();

    auto r = hostd({"config", "init", "--api-base", *url, "--data-dir", (root / "data").string(), "--dpods", "false",
                    "--builder-allowed", "false"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = hostd({"run", "--once"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // `run --once` exits with 0 even when its heartbeat fails and records the failure in the
    // status, so the null `last_error` below is what proves the turn succeeded.
    auto status = hostd({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const auto shown = nlohmann::json::parse(status.out);
    EXPECT_EQ(shown["host_id"], "host-1");
    EXPECT_TRUE(shown["last_error"].is_null()) << shown["last_error"];

    // No d-pod runs here to have this directory made, so the test makes it.
    fs::create_directories(root / "data" / "env-1" / "ai");
    backs_up(store);
    const fs::path restored = root / "restored";
    r = hostd({"restore", "--env", "env-1", "--target", restored.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The file lies directly in the target: what is restored is the content of `ai`, without the
    // path that led to it.
    EXPECT_EQ(read_file(restored / "notes.md"), "remember\n");

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(30s), 0) << serve.err();
    EXPECT_NE(serve.out().find(" requests served"), std::string::npos) << serve.out();
}

// The README's one d-pod: `serve --assignments FILE` assigns it, a turn creates its
// networks and containers on the engine (podman here), its environment backs up and lists
// its snapshot, and emptying the file removes it again.
class PodmanServe : public ControlPlaneServe {
protected:
    // The pod goes first, and here rather than at the test's end, so that a failed assertion
    // leaves no containers or networks on the shared engine.
    void TearDown() override {
        remove_pod();
        ControlPlaneServe::TearDown();
    }
    // The names carry the first twelve digits of the assignment's id without its hyphen:
    // a0000000-0000 gives a00000000000. Another id in the test's file needs other names here.
    // Containers are removed before the networks they are attached to.
    void remove_pod() {
        podman.podman_quiet("rm -f -t 0 mv-dpod-a00000000000-agent mv-dpod-a00000000000-sidecar");
        podman.podman_quiet("network rm -f mv-dpod-a00000000000 mv-dpod-a00000000000-egress");
    }
    // One engine serves all the tests that ask for it; the fixture refers to it and does not own
    // it.
    test::PodmanEngine& podman = test::PodmanEngine::shared();
};

TEST_F(PodmanServe, TheReadmesOneDpodRunsAndBacksUp) {
    // The names are the same each time, so what a killed run left behind could clash with this
    // one's pod or be mistaken for it.
    remove_pod();
    const fs::path file = root / "assignments.json";
    // The raw string is broken off inside the quotes of `image` and taken up again after them, to
    // put the test image's name between.
    std::ofstream(file) << R"([{"id": "a0000000-0000-0000-0000-000000000001", "environment_id": "env-1",
        "desired": "running", "generation": 1, "instance_name": "box-1", "image": ")"
                        << test::PodmanEngine::TEST_IMAGE << R"(",
        "relay_tailnet_name": "relay-1", "home_tailnet_name": "home-1",
        "tailnet_login_server": "https://login.example", "bootstrap_nonce": "nonce-1"}])";
    const fs::path store = root / "store";
    Hostd serve = stand_in(root, {"serve", "--api-key", "try-key", "--store", store.string(), "--assignments",
                                  file.string()});
    const auto url = base_url(serve, 30s);
    ASSERT_TRUE(url.has_value()) << serve.out() << serve.err();
    EXPECT_NE(serve.out().find("heartbeats answered with the assignments of " + file.string()), std::string::npos);
    auto r = hostd({"config", "init", "--name", "try-it", "--api-base", *url, "--data-dir", (root / "data").string(),
                    "--builder-allowed", "false"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The engine: podman's Docker API here, where a user has Docker's own socket.
    const fs::path config = root / "home/.morvane/host/config.toml";
    // The text must be read before the next line opens the file, which empties it.
    const std::string written = read_file(config);
    // The key goes in front because in TOML a key after a table's header belongs to that table; at
    // the end of the file it would no longer be a top-level setting.
    std::ofstream(config, std::ios::trunc) << "docker_host = \"" << podman.url() << "\"\n" << written;

    r = hostd({"run", "--once"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto shown = nlohmann::json::parse(hostd({"status"}).out);
    // A turn can end with status 0 and still have refused the assignment or failed an action, so
    // each place where that is recorded is checked.
    EXPECT_TRUE(shown["last_error"].is_null()) << shown["last_error"];
    EXPECT_EQ(shown["rejected"], nlohmann::json::array());
    ASSERT_EQ(shown["assignments"].size(), 1u) << shown.dump();
    EXPECT_EQ(shown["assignments"][0]["id"], "a0000000-0000-0000-0000-000000000001");
    EXPECT_EQ(shown["action_errors"], nlohmann::json::array());
    // Inspecting something that does not exist fails, so a value here means that it exists, and
    // the missing value further down that it is gone.
    EXPECT_TRUE(podman.try_podman("container inspect mv-dpod-a00000000000-agent").has_value());
    EXPECT_TRUE(podman.try_podman("container inspect mv-dpod-a00000000000-sidecar").has_value());
    EXPECT_TRUE(podman.try_podman("network inspect mv-dpod-a00000000000-egress").has_value());

    // The turn made this directory, not the test, and `backs_up` needs it to write its file.
    ASSERT_TRUE(fs::is_directory(root / "data" / "env-1" / "ai"));
    backs_up(store);

    std::ofstream(file) << "[]";
    r = hostd({"run", "--once"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(podman.try_podman("container inspect mv-dpod-a00000000000-agent").has_value());
    EXPECT_FALSE(podman.try_podman("network inspect mv-dpod-a00000000000").has_value());

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(30s), 0) << serve.err();
}

}  // namespace
}  // namespace morvane::e2e
