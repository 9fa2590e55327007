// The control-plane stand-in as the README offers it for trying the daemon by hand: its
// help, and `serve` answering the heartbeat and the backup proxy, so that `run`,
// `backup`, `snapshots` and `restore` all work against it.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/support/hostd.hpp"

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in program started with `args`, its output going to files under `root`.
Hostd stand_in(const fs::path& root, const std::vector<std::string>& args) {
    return Hostd(root, args, {}, {}, MORVANE_CONTROL_PLANE_EXE);
}

// The base URL `serve` printed, once it has.
std::optional<std::string> base_url(Hostd& serve, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        const std::string text = serve.out();
        const auto at = text.find("serving ");
        const auto end = text.find(" with api key", at);
        if (at != std::string::npos && end != std::string::npos) return text.substr(at + 8, end - at - 8);
        if (serve.wait(20ms)) break;
    }
    return std::nullopt;
}

class ControlPlaneServe : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "morvane-e2e-serve-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "home");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    struct Outcome {
        int status = -1;
        std::string out, err;
    };
    Outcome hostd(const std::vector<std::string>& args) {
        Hostd run(root, args, {"MORVANE_API_KEY=try-key"});
        auto status = run.wait(120s);
        return {status.value_or(-1), run.out(), run.err()};
    }

    fs::path root;
};

TEST_F(ControlPlaneServe, HelpIsPrintedAndNoServerStarted) {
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
    EXPECT_TRUE(wrong.err().starts_with("usage: ")) << wrong.err();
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
    auto status = hostd({"status"});
    ASSERT_EQ(status.status, 0) << status.err;
    const auto shown = nlohmann::json::parse(status.out);
    EXPECT_EQ(shown["host_id"], "host-1");
    EXPECT_TRUE(shown["last_error"].is_null()) << shown["last_error"];

    const fs::path ai = root / "data" / "env-1" / "ai";
    fs::create_directories(ai);
    std::ofstream(ai / "notes.md") << "remember\n";
    r = hostd({"backup", "--env", "env-1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(store / "env-1" / "config"));
    r = hostd({"snapshots", "--env", "env-1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("env:env-1"), std::string::npos) << r.out;
    const fs::path restored = root / "restored";
    r = hostd({"restore", "--env", "env-1", "--target", restored.string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(read_file(restored / "notes.md"), "remember\n");

    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(30s), 0) << serve.err();
    EXPECT_NE(serve.out().find(" requests served"), std::string::npos) << serve.out();
}

}  // namespace
}  // namespace morvane::e2e
