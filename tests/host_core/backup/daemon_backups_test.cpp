// The daemon's status shows the backup service's interval, running marker and the records
// of the backups.json beside the configuration file; its scheduled backups share that file
// with the backups typed by hand.

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "control_plane/control_plane.hpp"
#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/backups.hpp"
#include "host_core/backup/records.hpp"
#include "host_core/run/daemon.hpp"
#include "host_core/support/assignments.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/exe_run.hpp"
#include "runtime/runtime.hpp"
#include "support/podman.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScratchDir;

TEST(DaemonBackups, StatusListsTheRecordsOfTheStateFileInIdOrder) {
    ScratchDir dir;
    auto cp = control_plane::ControlPlane::start({.api_key = "k"});
    ASSERT_TRUE(cp) << cp.error().display();
    test::write_file(dir / "token", "k\n");

    RecordMap stored;
    stored["env-b"] = BackupRecord{.environment_id = "env-b", .ai_dir = "/d/b/.ai", .last_attempt_ms = 5,
                                   .last_error = "restic backup exited with 1: gone"};
    stored["env-a"] = BackupRecord{.environment_id = "env-a", .ai_dir = "/d/a/.ai", .last_attempt_ms = 7,
                                   .last_success_ms = 9, .last_snapshot = "abc", .last_added_bytes = 12};
    ASSERT_TRUE(write_records(dir / "backups.json", stored));

    config::HostConfig config;
    config.api_base = (*cp)->base_url();
    config.name = "studio";
    config.roles = {};  // no d-pods: no Docker needed
    config.token_file = dir / "token";
    config.data_dir = dir / "data";
    config.builder.allowed = false;
    config.backup_interval_mins = 60;

    auto daemon = runtime::block_on(run::Daemon::create(config, dir / "config.toml", run::Services::standard()));
    ASSERT_TRUE(daemon) << daemon.error().display();
    auto status = runtime::block_on((*daemon)->tick());

    EXPECT_EQ(status.backup_interval_mins, 60u);
    EXPECT_EQ(status.backup_running, std::nullopt);
    EXPECT_EQ(status.backups, (std::vector<BackupRecord>{stored["env-a"], stored["env-b"]}));
}

// Polls `done` every 50 ms for up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The engine's road, with its facts read once: podman takes seconds to answer /info here,
// which would swamp the schedule of the turns that a test checks. Everything else goes to
// the engine.
struct ProbedOnce final : services::DockerRoad {
    std::shared_ptr<services::DockerRoad> engine;
    std::optional<Result<docker::DockerProbe>> probed;

    Task<Result<docker::DockerProbe>> probe() override {
        if (!probed) probed = co_await engine->probe();
        co_return *probed;
    }
    Task<Result<plan::Observation>> observe() override { return engine->observe(); }
    services::ContainerPlan plan(const dpod_record::DpodHost& host,
                                 const std::vector<dpod_record::DpodHostAssignment>& assignments,
                                 const config::AcceptPolicy& accept, const plan::HostLimits& limits,
                                 const plan::Observation& observed) override {
        return engine->plan(host, assignments, accept, limits, observed);
    }
};

// Another process holds the lock of backups.json for longer than the daemon's stores wait
// for it, so both of the daemon's scheduled backups end without their records stored. A
// backup typed by hand meanwhile stores a newer record of one of those environments. The
// daemon goes on turning on schedule all along, and its records go in later without
// putting its older one back over the one typed by hand.
TEST(PodmanDaemonBackups, AStoreWaitingForTheFileLockHoldsUpNoTurnAndPutsNoOlderRecordBack) {
    // A turn takes a few seconds here, most of it podman's answer to the probe; each of the
    // daemon's stores waits far longer for the lock.
    constexpr auto INTERVAL = 500ms;
    constexpr auto STORE_WAIT = 12s;
    ScratchDir dir;
    test::ControlPlanePeer peer(dir.path());
    builder::testing::LogCapture logs;
    dpod_record::DpodHost host;
    host.id = "host-1";
    host.owner_user_id = "owner-1";
    host.name = "studio";
    peer.control_plane->set_host(host);
    std::vector<dpod_record::DpodHostAssignment> assignments;
    for (const std::string id : {"a", "b"}) {
        auto a = morvane::test::admitted_assignment(host, "aaaaaaaa000" + id, "env-" + id);
        a.desired = "stopped";  // nothing runs: only the backups matter
        assignments.push_back(a);
        test::write_file(dir / "data" / a.environment_id / "ai" / "notes.md", id + "\n");
    }
    peer.control_plane->set_assignments(assignments);
    const fs::path config_path = dir / "config.toml";
    test::write_file(dir / "token", peer.control_plane->api_key() + "\n");
    test::write_file(config_path, "api_base = \"" + peer.control_plane->base_url() +
                                      "\"\nname = \"studio\"\nroles = [\"dpod\"]\ndocker_host = \"" +
                                      morvane::test::PodmanEngine::shared().url() + "\"\ndata_dir = \"" +
                                      (dir / "data").string() + "\"\ntoken_file = \"" + (dir / "token").string() +
                                      "\"\nbackup_interval_mins = 60\n[builder]\nallowed = false\n");
    auto config = config::HostConfig::load(config_path);
    ASSERT_TRUE(config) << config.error().display();
    auto services = run::Services::standard();
    services.interval = INTERVAL;
    services.connect_docker =
        [](const std::optional<std::string>& docker_host) -> Task<Result<std::shared_ptr<services::DockerRoad>>> {
        auto engine = co_await services::connect_docker(docker_host);
        if (!engine) co_return std::unexpected(std::move(engine.error()));
        auto road = std::make_shared<ProbedOnce>();
        road->engine = std::move(*engine);
        co_return road;
    };
    services.make_backups = [STORE_WAIT](services::BackupSettings settings, std::shared_ptr<api::ApiClient> api) {
        BackupOptions options;
        options.records_lock_wait = STORE_WAIT;
        options.restic_source.release = std::nullopt;  // restic from PATH
        return std::static_pointer_cast<services::BackupService>(
            Backups::create(std::move(settings), api_backup_proxy(std::move(api)), std::move(options)));
    };
    const auto locks = records_lock_paths(dir / "backups.json");
    ASSERT_TRUE(locks) << locks.error().display();
    // Held in the last lock directory, MORVANE_LOCK_DIR's: every store takes that one too.
    auto holder = test::hold_lock(locks->back(), dir / "holder");
    auto daemon = runtime::block_on(run::Daemon::create(std::move(*config), config_path, std::move(services)));
    ASSERT_TRUE(daemon) << daemon.error().display();

    struct Seen {
        bool daemon_gave_up = false;
        bool hand_waits_for_the_lock = false;
        std::optional<int> hand_status;
        std::string hand_out, hand_err;
        bool daemon_stored = false;
        std::chrono::steady_clock::time_point released;
    } seen;
    const fs::path state = dir / "backups.json";
    const auto heartbeats = [&] {
        std::vector<std::chrono::steady_clock::time_point> beats;
        for (const auto& r : peer.control_plane->requests()) {
            if (r.target == control_plane::HEARTBEAT_PATH) beats.push_back(r.received);
        }
        return beats;
    };
    std::jthread orchestrate([&] {
        struct Stop {
            ~Stop() { std::raise(SIGTERM); }
        } stop;
        seen.daemon_gave_up =
            eventually([&] { return logs.named("could not record backup state").size() >= 2; }, 180s);
        if (!seen.daemon_gave_up) return;
        morvane::test::Background hand(morvane::test::hostd_exe(),
                                       {"--config", config_path.string(), "backup", "--env", "env-a"},
                                       {{"LOG_FORMAT", "text"}}, dir / "hand");
        // Once its restic runs are over, the backup typed by hand waits for the lock to store
        // its record.
        bool ran_restic = false;
        int quiet_polls = 0;
        seen.hand_waits_for_the_lock = eventually(
            [&] {
                const bool quiet = morvane::test::children_of(hand.pid()).empty();
                ran_restic = ran_restic || !quiet;
                quiet_polls = ran_restic && quiet ? quiet_polls + 1 : 0;
                return quiet_polls >= 10;
            },
            120s);
        seen.released = std::chrono::steady_clock::now();
        holder.reset();
        seen.hand_status = hand.wait(60s);
        seen.hand_out = hand.out();
        seen.hand_err = hand.err();
        seen.daemon_stored = eventually(
            [&] {
                auto records = read_records(state);
                return records && records->contains("env-b");
            },
            30s);
        // Two turns more: the status of a whole turn after the records went in.
        const auto turns = heartbeats().size();
        eventually([&] { return heartbeats().size() >= turns + 2; }, 30s);
    });
    auto ran = runtime::block_on((*daemon)->run(false));
    orchestrate.join();
    ASSERT_TRUE(ran) << ran.error().display();

    ASSERT_TRUE(seen.daemon_gave_up);
    ASSERT_TRUE(seen.hand_waits_for_the_lock) << seen.hand_err;
    ASSERT_EQ(seen.hand_status, 0) << seen.hand_out << seen.hand_err;
    ASSERT_TRUE(seen.daemon_stored);
    const auto by_hand = nlohmann::json::parse(seen.hand_out.substr(seen.hand_out.find('{')));
    auto stored = read_records(state);
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(stored->at("env-a").last_snapshot, by_hand["last_snapshot"].get<std::string>())
        << "the daemon's older record of env-a came back";
    EXPECT_EQ(stored->at("env-a").last_attempt_ms, by_hand["last_attempt_ms"].get<std::int64_t>());
    EXPECT_TRUE(stored->at("env-b").last_snapshot);
    EXPECT_EQ(stored->at("env-b").last_error, std::nullopt);
    auto status = run::read_status((*daemon)->status_path());
    ASSERT_TRUE(status) << status.error().display();
    ASSERT_EQ(status->backups.size(), 2u);
    EXPECT_EQ(status->backups[0], stored->at("env-a"));

    // Heartbeats on schedule throughout: while the lock was held, and after.
    const auto beats = heartbeats();
    ASSERT_GE(beats.size(), 2u);
    std::chrono::steady_clock::duration longest{};
    std::size_t while_held = 0;
    for (std::size_t i = 1; i < beats.size(); ++i) longest = std::max(longest, beats[i] - beats[i - 1]);
    for (const auto& beat : beats) while_held += beat < seen.released;
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << beats.size() << " heartbeats, " << while_held << " while the lock was held; longest gap "
              << ms(longest) << " ms\n";
    // A turn held up by a store would come at least STORE_WAIT after the one before.
    EXPECT_LT(longest, STORE_WAIT - 1s) << "a turn waited for the store";
    EXPECT_GE(while_held, 3u);
}

}  // namespace
}  // namespace morvane::host_core::backup
