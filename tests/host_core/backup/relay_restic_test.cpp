// Real restic through the relay to the control-plane stand-in, which keeps the
// repository as files: what restic stores that way must be whole when a second restic
// reads it straight from disk.

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/relay.hpp"
#include "host_core/backup/relay_client.hpp"
#include "host_core/backup/restic.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;

using test::ControlPlanePeer;
using test::ScratchDir;

using test::must;

// Joins the imported overloads for results that carry no value. ASSERT macros expand to a plain
// return, which a coroutine may not contain, so the steps inside coroutines report failure by
// throwing.
void must(Status status) {
    if (!status) throw std::runtime_error(status.error().display());
}

// Every regular file and link under `root`, by relative path, with its content or target.
std::map<std::string, std::string> files_under(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        auto rel = fs::relative(it->path(), root).string();
        // Asked before is_regular_file, which follows links and would record the target's content
        // instead of its path.
        if (it->is_symlink()) {
            files[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            files[rel] = test::read_file(it->path());
        } else if (it->is_directory()) {
            // The trailing slash sets directories apart from files, and recording them lets an
            // empty directory take part in the comparison.
            files[rel + "/"] = "";
        }
    }
    return files;
}

// The seed changes big.bin and z.txt, so trees made with different seeds cannot pass for one
// another if two repositories get mixed up. The scratch directory is there for back_up to exclude.
void make_tree(const fs::path& root, unsigned seed) {
    test::write_file(root / "notes" / "a.txt", "first notes\n");
    // Random bytes do not compress, so all 6,291,473 of them have to travel through the relay.
    test::write_file(root / "big.bin", test::random_bytes(6 * 1024 * 1024 + 17, seed));
    test::write_file(root / "empty", "");
    test::write_file(root / "deep" / "x" / "y" / "z.txt", "deep " + std::to_string(seed));
    fs::create_directories(root / "empty-dir");
    fs::create_symlink("notes/a.txt", root / "link");
    test::write_file(root / "scratch" / "tmp.bin", "never backed up");
}

// The snapshot id of the summary line a backup run kept.
std::string snapshot_id(const std::string& summary) {
    // With exceptions turned off, unparsable text gives a discarded value, which is not an object,
    // so the caller gets an empty id instead of a throw.
    auto value = nlohmann::json::parse(summary, nullptr, false);
    if (!value.is_object() || !value.contains("snapshot_id")) return {};
    return value["snapshot_id"].get<std::string>();
}

struct EnvironmentRun {
    ResticOutput backup;
    ResticOutput snapshots;
};

// Creates the repository, backs up, lists the snapshots and restores the latest, and throws at the
// first step that fails. The name and paths are taken by value because the task is stored and
// awaited later, when the temporaries passed to it are gone. The relay and the peer are held by
// reference and must outlive the task.
runtime::Task<EnvironmentRun> back_up(const Relay& relay, const ControlPlanePeer& peer, std::string env,
                                      fs::path ai, fs::path restored, fs::path cache) {
    Restic restic{"restic", test::restic_env(relay.repository(env), peer.store.password(env), cache)};
    // (Arguments are built before each co_await: g++ 12 mishandles braced lists inside one.)
    std::vector<std::string> init_args{"init"};
    // Two checks in one: the inner must throws if restic could not be run at all, the outer one if
    // it ran but ended in failure.
    must((must(co_await restic.run(init_args))).ok("restic init"));
    std::vector<std::string> backup_args{"backup", "--json", "--host", "h1", "--tag", "env:" + env, "--exclude",
                                         (ai / "scratch").string(), ai.string()};
    // Keeps the summary line of the JSON output, from which snapshot_id later reads the id.
    RunOptions backup_options{.limit = std::chrono::minutes(3), .keep = Keep::Summary};
    auto backup = must(co_await restic.run(backup_args, backup_options));
    must(backup.ok("restic backup"));
    std::vector<std::string> snapshots_args{"snapshots", "--json"};
    auto snapshots = must(co_await restic.run(snapshots_args));
    must(snapshots.ok("restic snapshots"));
    std::vector<std::string> restore_args{"restore", "latest", "--target", restored.string()};
    RunOptions restore_options{.limit = std::chrono::minutes(3)};
    auto restore = must(co_await restic.run(restore_args, restore_options));
    must(restore.ok("restic restore"));
    co_return EnvironmentRun{std::move(backup), std::move(snapshots)};
}

TEST(BackupRelay, TwoEnvironmentsBackUpAtOnceAndTheStoredRepositoriesCheck) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path());
    make_tree(dir / "a", 1);
    make_tree(dir / "b", 2);

    // The lambda captures by reference and is a temporary, but it lives until the end of this full
    // expression. The coroutine can therefore use its captures for as long as block_on runs.
    auto [a, b] = runtime::block_on([&]() -> runtime::Task<std::tuple<EnvironmentRun, EnvironmentRun>> {
        using namespace boost::asio::experimental::awaitable_operators;
        auto relay = must(Relay::start(peer.proxy()));
        // Both tasks are only created here. The && below starts them together over the one relay
        // and yields both results as a tuple, so the two environments' requests can interleave.
        auto first = back_up(*relay, peer, "env-a", dir / "a", dir / "restored-a", dir / "cache");
        auto second = back_up(*relay, peer, "env-b", dir / "b", dir / "restored-b", dir / "cache");
        co_return co_await (std::move(first) && std::move(second));
    }());

    for (auto [env, run, source] : {std::tuple{"env-a", &a, dir / "a"}, std::tuple{"env-b", &b, dir / "b"}}) {
        SCOPED_TRACE(env);
        auto summary = snapshot_id(run->backup.stdout_text);
        // An empty id would be found in any text, so without this check the search below could
        // pass on nothing.
        ASSERT_GE(summary.size(), 8u) << run->backup.stdout_text;
        EXPECT_NE(run->snapshots.stdout_text.find(summary), std::string::npos) << run->snapshots.stdout_text;

        auto expected = files_under(source);
        // The excluded directory is taken out of the expectation together with its file, so the
        // comparison also fails if restic stored either of them.
        expected.erase("scratch/");
        expected.erase("scratch/tmp.bin");
        // Restic recreates the absolute source path below the target: a source /tmp/t/a comes back
        // as restored-a/tmp/t/a. Dropping the first four characters of "env-a" leaves the "a" that
        // names the restore directory.
        EXPECT_EQ(files_under(dir / ("restored-" + std::string(env).substr(4)) / fs::relative(source, "/")), expected);

        // A second restic reads the stored files directly, every pack included.
        Restic direct{"restic", test::restic_env(peer.store.repository(env).string(), peer.store.password(env),
                                                 dir / "direct-cache")};
        // The separate cache directory keeps this run away from whatever the runs through the
        // relay have cached.
        auto check = runtime::block_on(direct.run({"check", "--read-data"}, {.limit = std::chrono::minutes(3)}));
        ASSERT_TRUE(check) << check.error().display();
        EXPECT_TRUE(check->ok("restic check")) << check->stderr_tail;
    }

    // The repository creation: a POST to the root that carries only its query.
    bool saw_create = false;
    // The environment travels in the control plane's target, while restic's own method, path and
    // query travel in headers. All four have to match in the same request.
    for (const auto& r : peer.control_plane->requests()) {
        if (r.header("x-restic-method") == "POST" && r.header("x-restic-path") == "" &&
            r.header("x-restic-query") == "create=true" && r.target == "/api/dpod/hosts/backup/env-a") {
            saw_create = true;
        }
    }
    EXPECT_TRUE(saw_create);
}

TEST(BackupRelay, ControlPlaneFailingMidUploadFailsTheBackupAndTheNextOneSucceeds) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    make_tree(dir / "a", 3);
    const std::string env = "env-f";

    auto [failed, passed] = runtime::block_on([&]() -> runtime::Task<std::tuple<ResticOutput, ResticOutput>> {
        auto relay = must(Relay::start(peer.proxy()));
        Restic restic{"restic", test::restic_env(relay->repository(env), peer.store.password(env), dir / "cache")};
        std::vector<std::string> init_args{"init"};
        must(must(co_await restic.run(init_args)).ok("restic init"));
        std::vector<std::string> backup_args{"backup", "--json", (dir / "a").string()};
        // The limit is longer than in the other test because restic spends time on retries before
        // it gives up.
        RunOptions options{.limit = std::chrono::minutes(5), .keep = Keep::Summary};

        // The lock goes up, then every upload fails: restic retries, then gives up.
        peer.store.fail_uploads(1, control_plane::Answer::error(500, "storage unavailable"));
        // This must does not throw on the expected failure: restic ran and exited, which is a
        // result, and only ok() below turns its exit code into an error.
        auto failed = must(co_await restic.run(backup_args, options));
        peer.store.stop_failing();
        // Same relay, same repository and same arguments, so the outage must not leave the relay
        // unable to serve the next run.
        auto passed = must(co_await restic.run(backup_args, options));
        co_return std::tuple{std::move(failed), std::move(passed)};
    }());

    auto failure = failed.ok("restic backup");
    ASSERT_FALSE(failure);
    EXPECT_TRUE(failure.error().display().starts_with("restic backup exited with 1: ")) << failure.error().display();
    // Shows that uploads were really refused, so the exit code above does not come from a run that
    // never reached the failing store.
    EXPECT_GT(peer.store.failed_uploads(), 0u);
    EXPECT_TRUE(passed.ok("restic backup")) << passed.stderr_tail;
    EXPECT_FALSE(snapshot_id(passed.stdout_text).empty());

    Restic direct{"restic", test::restic_env(peer.store.repository(env).string(), peer.store.password(env),
                                             dir / "direct-cache")};
    // Reads all the pack data after one aborted and one complete backup, so remains of the aborted
    // run that damage the repository would show here.
    auto check = runtime::block_on(direct.run({"check", "--read-data"}, {.limit = std::chrono::minutes(3)}));
    ASSERT_TRUE(check) << check.error().display();
    EXPECT_TRUE(check->ok("restic check")) << check->stderr_tail;
}

}  // namespace
}  // namespace morvane::host_core::backup
