// Backup runs with real restic through the relay to the control-plane stand-in, which
// keeps each repository as files that a second restic reads straight from disk; and the
// exact restic command lines, checked with a stand-in restic that logs its arguments.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/backups.hpp"
#include "host_core/backup/restore.hpp"
#include "host_core/backup/runs.hpp"
#include "host_core/support/as_user.hpp"
#include "host_core/support/builder_support.hpp"
#include "runtime/child.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_plane::Answer;
using test::ControlPlanePeer;
using test::ScratchDir;

constexpr std::int64_t T0 = 1'800'000'000'000;

struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(T0);
    std::function<std::int64_t()> fn() const {
        return [now = now] { return now->load(); };
    }
    void advance(std::chrono::milliseconds by) { *now += by.count(); }
};

struct Fixture {
    ScratchDir dir;
    ControlPlanePeer peer{dir.path()};
    ManualClock clock;

    BackupSettings settings(std::optional<fs::path> program = std::nullopt) const {
        return BackupSettings{
            .host_name = "studio",
            .interval_mins = 60,
            .restic_program = std::move(program),
            .restic_install_dir = dir / "host" / "restic-bin",
            .restic_cache_dir = dir / "host" / "restic-cache",
            .state_file = dir / "host" / "backups.json",
        };
    }
    std::shared_ptr<Backups> backups(std::optional<fs::path> program = std::nullopt,
                                     std::chrono::steady_clock::duration progress_every = std::chrono::seconds(10)) const {
        BackupOptions options;
        options.clock = clock.fn();
        options.progress_every = progress_every;
        options.restic_source.release = std::nullopt;  // restic from PATH, as on Linux
        return Backups::create(settings(std::move(program)), peer.proxy(), std::move(options));
    }
    std::size_t password_requests() const {
        std::size_t n = 0;
        for (const auto& r : peer.control_plane->requests()) n += r.header("x-restic-method") == "PASSWORD";
        return n;
    }
};

fs::path make_ai_dir(const fs::path& root) {
    test::write_file(root / "notes.md", "remember\n");
    test::write_file(root / "state" / "session.json", R"({"turn":1})");
    test::write_file(root / "scratch" / "tmp.bin", "never backed up");
    return root;
}

// restic run straight against the stored files of a repository.
std::string restic_on_disk(const Fixture& f, const std::string& env, std::vector<std::string> args) {
    runtime::Command cmd("restic", std::move(args));
    cmd.env = {{"RESTIC_REPOSITORY", f.peer.store.repository(env).string()},
               {"RESTIC_PASSWORD", f.peer.store.password(env)},
               {"RESTIC_CACHE_DIR", (f.dir / "check-cache").string()},
               {"PATH", std::getenv("PATH")}};
    cmd.out = runtime::Stdio::Pipe;
    return runtime::block_on([](runtime::Command cmd) -> runtime::Task<std::string> {
        auto child = runtime::start_process(cmd);
        if (!child) co_return "spawn failed";
        auto out = child->take_stdout();
        auto text = co_await out->read_to_end();
        co_await child->wait();
        co_return text ? *text : "read failed";
    }(std::move(cmd)));
}

TEST(BackupRuns, RealResticBacksUpTheDirectoryWithoutScratchAndRecordsTheRun) {
    Fixture f;
    // Glob characters in the data directory must not turn the scratch exclusion into a
    // pattern that misses it.
    const auto ai = make_ai_dir(f.dir / "d[a]ta*?" / "env-1" / "ai");
    auto backups = f.backups();

    auto record = runtime::block_on(backups->backup(BackupTarget{"env-1", ai})).record;
    ASSERT_EQ(record.last_error, std::nullopt) << *record.last_error;
    EXPECT_EQ(record.environment_id, "env-1");
    EXPECT_EQ(record.ai_dir, ai.string());
    EXPECT_EQ(record.last_attempt_ms, T0);
    EXPECT_EQ(record.last_success_ms, T0);
    EXPECT_EQ(record.last_forget_ms, T0);
    ASSERT_TRUE(record.last_snapshot);
    EXPECT_TRUE(std::regex_match(*record.last_snapshot, std::regex("[0-9a-f]{8,64}"))) << *record.last_snapshot;
    EXPECT_GT(record.last_added_bytes.value_or(0), 0u);

    auto stored = read_records(f.dir / "host" / "backups.json");
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_EQ(*stored, (RecordMap{{"env-1", record}}));

    const std::string files = restic_on_disk(f, "env-1", {"ls", "--quiet", "latest"});
    EXPECT_NE(files.find((ai / "notes.md").string()), std::string::npos) << files;
    EXPECT_NE(files.find((ai / "state" / "session.json").string()), std::string::npos) << files;
    EXPECT_EQ(files.find("scratch"), std::string::npos) << files;

    auto listing = nlohmann::json::parse(restic_on_disk(f, "env-1", {"snapshots", "--json"}));
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_TRUE(listing[0]["id"].get<std::string>().starts_with(*record.last_snapshot));
    EXPECT_EQ(listing[0]["hostname"], "studio");
    EXPECT_EQ(listing[0]["tags"], nlohmann::json::array({"env:env-1"}));

    // The listing command of the service sees the same repository.
    auto own = runtime::block_on(backups->snapshots({"env-1", {}}));
    ASSERT_TRUE(own) << own.error().display();
    EXPECT_EQ(nlohmann::json::parse(*own)[0]["id"], listing[0]["id"]);
}

// A backup says what it does while restic runs, as restic's own progress line would: the
// environment and directory first, then now and then how far restic has come (here at
// every status restic prints). A status printed before restic's scan has counted a file
// says "0 of 0", which a busy machine shows.
TEST(BackupRuns, ABackupSaysWhatItDoesWhileResticRuns) {
    Fixture f;
    const auto ai = make_ai_dir(f.dir / "data" / "env-1" / "ai");
    test::write_file(ai / "big.bin", std::string(4 * 1024 * 1024, 'b'));
    builder::testing::LogCapture log;
    auto record = runtime::block_on(f.backups(std::nullopt, 0s)->backup(BackupTarget{"env-1", ai})).record;
    ASSERT_EQ(record.last_error, std::nullopt) << *record.last_error;

    const auto began = log.named("backing up");
    ASSERT_EQ(began.size(), 1u);
    EXPECT_EQ(began[0]["environment"], "env-1");
    EXPECT_EQ(began[0]["directory"], ai.string());
    const auto progress = log.named("backup progress");
    ASSERT_FALSE(progress.empty()) << "restic printed no status";
    for (const auto& line : progress) {
        EXPECT_EQ(line["environment"], "env-1");
        EXPECT_TRUE(std::regex_match(line["done"].get<std::string>(), std::regex("[0-9]{1,3}%"))) << line;
        EXPECT_TRUE(std::regex_match(line["files"].get<std::string>(), std::regex("[0-9]+ of [0-3]"))) << line;
        EXPECT_TRUE(std::regex_match(line["size"].get<std::string>(),
                                     std::regex("[0-9.]+ (B|KiB|MiB) of [0-9.]+ (B|KiB|MiB)")))
            << line;
    }
}

TEST(BackupRuns, RealResticRestoresTheBackedUpDirectoryIntoTheTarget) {
    Fixture f;
    // Glob characters in the recorded path must not make the restore miss it.
    const auto data = f.dir / "d[a]ta*?";
    const auto ai = make_ai_dir(data / "env-1" / "ai");
    auto backups = f.backups();
    auto record = runtime::block_on(backups->backup(BackupTarget{"env-1", ai})).record;
    ASSERT_EQ(record.last_error, std::nullopt) << *record.last_error;

    const auto target = f.dir / "restored";
    auto opened = RestoreTarget::open(target, data);
    ASSERT_TRUE(opened) << opened.error().display();
    auto restored = runtime::block_on(backups->restore({"env-1", {}}, *record.last_snapshot, std::move(*opened)));
    ASSERT_TRUE(restored) << restored.error().display();
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(target)) {
        names.push_back(entry.path().lexically_relative(target).string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"notes.md", "state", "state/session.json"}));
    EXPECT_EQ(test::read_file(target / "notes.md"), "remember\n");
    EXPECT_EQ(test::read_file(target / "state" / "session.json"), R"({"turn":1})");
}

TEST(BackupRuns, RetentionPassRunsOnceADay) {
    Fixture f;
    const auto ai = make_ai_dir(f.dir / "data" / "env-1" / "ai");
    auto backups = f.backups();

    auto first = runtime::block_on(backups->backup({"env-1", ai})).record;
    ASSERT_EQ(first.last_error, std::nullopt) << *first.last_error;
    EXPECT_EQ(first.last_forget_ms, T0);

    f.clock.advance(1h);
    test::write_file(ai / "notes.md", "changed\n");
    auto second = runtime::block_on(backups->backup({"env-1", ai})).record;
    ASSERT_EQ(second.last_error, std::nullopt) << *second.last_error;
    EXPECT_NE(second.last_snapshot, first.last_snapshot);
    EXPECT_EQ(second.last_forget_ms, T0);

    f.clock.advance(23h - 1ms);
    auto third = runtime::block_on(backups->backup({"env-1", ai})).record;
    EXPECT_EQ(third.last_forget_ms, T0);

    f.clock.advance(1ms);
    auto fourth = runtime::block_on(backups->backup({"env-1", ai})).record;
    ASSERT_EQ(fourth.last_error, std::nullopt) << *fourth.last_error;
    EXPECT_EQ(fourth.last_forget_ms, T0 + 24 * 3'600'000);
    // The hourly policy keeps one snapshot per hour: the pass dropped the older ones of
    // the same hour.
    auto listing = nlohmann::json::parse(restic_on_disk(f, "env-1", {"snapshots", "--json"}));
    EXPECT_EQ(listing.size(), 1u);
}

// In a sticky data directory another user (uid 65534) made the environment's directory
// first, or a link in its place: the run refuses it naming it and its owner, before
// anything reaches the control plane, and root's files are never read or sent.
TEST(BackupRuns, AnEnvironmentDirectoryAnotherUserPlantedIsNeverBackedUp) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    struct Case {
        const char* name;
        std::function<bool(const fs::path& data, const fs::path& secret)> plant;  // as uid 65534
        std::string refusal;  // "{data}" stands for the data directory
    };
    const Case cases[] = {
        {"their directory holding a link to root's directory",
         [](const fs::path& data, const fs::path& secret) {
             return ::mkdir((data / "env-s").c_str(), 0755) == 0 && ::symlink(secret.c_str(), (data / "env-s/ai").c_str()) == 0;
         },
         "{data}/env-s is owned by uid 65534"},
        {"their link in the environment's place",
         [](const fs::path& data, const fs::path& secret) {
             return ::symlink(secret.parent_path().c_str(), (data / "env-s").c_str()) == 0;
         },
         "{data}/env-s is a symbolic link owned by uid 65534"},
        {"their directories",
         [](const fs::path& data, const fs::path&) {
             return ::mkdir((data / "env-s").c_str(), 0755) == 0 && ::mkdir((data / "env-s/ai").c_str(), 0755) == 0 &&
                    ::close(::creat((data / "env-s/ai/notes.md").c_str(), 0644)) == 0;
         },
         "{data}/env-s is owned by uid 65534"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
        const auto data = f.dir / "data";
        fs::create_directory(data);
        ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
        const auto secret = f.dir / "root-only" / "ai";
        test::write_file(secret / "key", "root's secret\n");
        ASSERT_EQ(::chmod(secret.parent_path().c_str(), 0700), 0);
        ASSERT_TRUE(morvane::test::holds_as(65534, [&] { return c.plant(data, secret); }));
        struct stat planted {};
        ASSERT_EQ(::lstat((data / "env-s").c_str(), &planted), 0);
        ASSERT_EQ(planted.st_uid, 65534u) << "the attack happened";

        const auto ai = data / "env-s" / "ai";
        auto outcome = runtime::block_on(f.backups()->backup({"env-s", ai}));
        std::string refusal = c.refusal;
        refusal.replace(refusal.find("{data}"), 6, data.string());
        EXPECT_EQ(outcome.record.last_error, "unsafe environment directory " + ai.string() + " (" + refusal + ")");
        EXPECT_EQ(outcome.record.last_snapshot, std::nullopt);
        EXPECT_TRUE(f.peer.control_plane->requests().empty()) << "restic was prepared";
        EXPECT_FALSE(fs::exists(f.peer.store.repository("env-s"))) << "something was backed up";
    }
}

TEST(BackupRuns, PasswordIsAskedOncePerEnvironmentAndTrimmed) {
    Fixture f;
    f.peer.store.set_password("env-1", "  s3cret \t");
    auto backups = f.backups();
    std::optional<Result<Restic>> first, again, other;
    runtime::block_on([&]() -> runtime::Task<void> {
        first = co_await backups->restic("env-1");
        again = co_await backups->restic("env-1");
        other = co_await backups->restic("env-2");
    }());
    ASSERT_TRUE(*first) << first->error().display();
    ASSERT_TRUE(*again && *other);
    EXPECT_EQ(f.password_requests(), 2u);

    const Restic& restic = **first;
    EXPECT_EQ(restic.program, fs::path("restic"));
    ASSERT_EQ(restic.env.size(), 4u);
    EXPECT_EQ(restic.env[1], (std::pair<std::string, std::string>{"RESTIC_PASSWORD", "s3cret"}));
    EXPECT_EQ(restic.env[2], (std::pair<std::string, std::string>{"RESTIC_PACK_SIZE", "4"}));
    EXPECT_EQ(restic.env[3],
              (std::pair<std::string, std::string>{"RESTIC_CACHE_DIR", (f.dir / "host" / "restic-cache").string()}));
    // One relay for the process: the addresses differ only in the environment.
    const std::string a = restic.env[0].second, b = (*other)->env[0].second;
    EXPECT_TRUE(std::regex_match(a, std::regex("rest:http://hostd:[0-9a-f]{32}@127\\.0\\.0\\.1:[0-9]+/env-1/"))) << a;
    EXPECT_EQ(a.substr(0, a.size() - 6), b.substr(0, b.size() - 6));
    // Made for restic, private to this user, so that no one else can make it first.
    struct stat cache {};
    ASSERT_EQ(::lstat((f.dir / "host" / "restic-cache").c_str(), &cache), 0);
    EXPECT_TRUE(S_ISDIR(cache.st_mode));
    EXPECT_EQ(cache.st_mode & 07777, 0700u);
}

TEST(BackupRuns, PreparationFailuresEndTheRunInItsRecord) {
    struct Case {
        const char* name;
        std::string environment;
        std::optional<Answer> password_answer;
        std::optional<fs::path> program;
        std::string expected_error;  // a prefix; "{state}" stands for the state directory
        bool reaches_control_plane;
        std::function<void(const fs::path& state)> plant = {};
        bool whole = false;  // the error is exactly `expected_error`
    };
    const std::string long_body(1000, 'x');
    const std::vector<Case> cases = {
        {"id starting with a dash", "-env", std::nullopt, std::nullopt, R"(invalid environment id "-env")", false},
        {"id too long", std::string(129, 'e'), std::nullopt, std::nullopt, "invalid environment id \"eee", false},
        {"password refused", "env-1", Answer::error(403, long_body), std::nullopt,
         "backup password request returned 403: " + std::string(300, 'x'), true, {}, true},
        {"password empty", "env-1", Answer::error(200, " \n"), std::nullopt, "backup password request returned 200: ",
         true, {}, true},
        // No answer at all: the failure says it was the password request's.
        {"password request redirected", "env-1", Answer::redirect(303, "/api/dpod/hosts/backup/env-1"), std::nullopt,
         "backup password request (send backup request (refused a redirect (303 See Other) to ", true},
        // Refused before anything is asked: another user could put a program there later.
        {"configured program missing", "env-1", std::nullopt, fs::path("/nonexistent/restic"),
         "untrusted restic /nonexistent/restic (No such file or directory)", false},
        {"a restic cache another user made first in a shared state directory", "env-1", std::nullopt, std::nullopt,
         "unsafe state directory {state}/restic-cache (owned by uid 65534)", true,
         [](const fs::path& state) {
             fs::create_directories(state / "restic-cache");
             ASSERT_EQ(::chmod(state.c_str(), 01777), 0);
             ASSERT_EQ(::chown((state / "restic-cache").c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod((state / "restic-cache").c_str(), 0777), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.password_answer) {
            f.peer.control_plane->add_route("POST", "/api/dpod/hosts/backup/" + c.environment,
                                            [a = *c.password_answer](const auto&) { return a; });
        }
        if (c.plant) c.plant(f.dir / "host");
        std::string expected = c.expected_error;
        if (const auto at = expected.find("{state}"); at != std::string::npos) {
            expected.replace(at, 7, (f.dir / "host").string());
        }
        const auto ai = make_ai_dir(f.dir / "data" / "ai");
        auto record = runtime::block_on(f.backups(c.program)->backup({c.environment, ai})).record;
        ASSERT_TRUE(record.last_error);
        EXPECT_TRUE(record.last_error->starts_with(expected)) << *record.last_error;
        if (c.whole) {
            EXPECT_EQ(*record.last_error, expected);
        }
        EXPECT_EQ(record.last_error->find(std::string(301, 'x')), std::string::npos);
        EXPECT_EQ(record.last_success_ms, std::nullopt);
        EXPECT_EQ(record.last_attempt_ms, T0);
        EXPECT_EQ(!f.peer.control_plane->requests().empty(), c.reaches_control_plane);
        auto stored = read_records(f.dir / "host" / "backups.json");
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->at(c.environment), record);
    }
}

// A stand-in restic: logs each run's arguments (one per line, then "--") and its
// restic variables to `log`, and answers by command as `script` says.
fs::path stand_in_restic(const ScratchDir& dir, const std::string& script) {
    const auto program = dir / "stand-in" / "restic";
    test::write_file(program,
                     "#!/bin/sh\n"
                     "log=" + (dir / "restic.log").string() + "\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$log\"; done\n"
                     "printf -- '--\\n' >> \"$log\"\n"
                     "env | grep '^RESTIC_' | sort >> " + (dir / "restic.env").string() + "\n" + script + "\n",
                     true);
    return program;
}

std::vector<std::vector<std::string>> logged_runs(const ScratchDir& dir) {
    std::vector<std::vector<std::string>> runs(1);
    std::istringstream in(test::read_file(dir / "restic.log"));
    for (std::string line; std::getline(in, line);) {
        if (line == "--") {
            runs.emplace_back();
        } else {
            runs.back().push_back(line);
        }
    }
    runs.pop_back();
    return runs;
}

using Args = std::vector<std::string>;

TEST(BackupRuns, MissingRepositoryIsCreatedAndIncompleteBackupCountsAsSuccess) {
    Fixture f;
    // `cat config` asks the relay for the config file, as restic does, and the control
    // plane answers that there is none, and again once the run holds the lock of making the
    // repository; `init` makes the repository and uploads its key and config file.
    const auto program = stand_in_restic(f.dir, R"(call() { /usr/bin/python3 -c 'import base64, http.client, os, sys, urllib.parse
u = urllib.parse.urlsplit(os.environ["RESTIC_REPOSITORY"][len("rest:"):])
key = base64.b64encode(f"{u.username}:{u.password}".encode()).decode()
c = http.client.HTTPConnection(u.hostname, u.port)
c.request(sys.argv[1], u.path + sys.argv[2], body=b"x" if sys.argv[1] == "POST" else None, headers={"Authorization": "Basic " + key})
c.getresponse().read()' "$@"; }
case "$1" in
  cat) call HEAD config
       echo 'Fatal: unable to open config file: <config/> does not exist' >&2; exit 1 ;;
  init) call POST '?create=true'; call POST keys/5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e; call POST config ;;
  backup) echo '{"message_type":"status","percent_done":1}'
          echo '{"message_type":"summary","snapshot_id":"5ca1ab1e","data_added":42}'
          echo 'error: open /x: permission denied' >&2; exit 3 ;;
esac
exit 0)");
    const auto ai = make_ai_dir(f.dir / "data" / "e1" / "ai");
    auto record = runtime::block_on(f.backups(program)->backup({"e1", ai})).record;
    EXPECT_EQ(record.last_error, std::nullopt) << *record.last_error;
    EXPECT_EQ(record.last_success_ms, T0);
    EXPECT_EQ(record.last_snapshot, "5ca1ab1e");
    EXPECT_EQ(record.last_added_bytes, 42u);
    EXPECT_EQ(logged_runs(f.dir),
              (std::vector<Args>{
                  {"cat", "config"},
                  {"cat", "config"},
                  {"init"},
                  {"backup", "--json", "--host", "studio", "--tag", "env:e1", "--exclude", (ai / "scratch").string(),
                   ai.string()},
                  {"forget", "--host", "studio", "--tag", "env:e1", "--keep-hourly", "24", "--keep-daily", "14",
                   "--keep-weekly", "8", "--keep-monthly", "6", "--prune"},
              }));
}

// A retention pass recorded in the future was recorded before the clock was set back:
// waiting for that date would stop the pruning, so it is due at once.
TEST(BackupRuns, RetentionPassIsDueWhenItsLastRunLiesInTheFuture) {
    struct Case {
        const char* name;
        std::chrono::milliseconds last_pass;  // from now
        bool due;
    };
    const Case cases[] = {
        {"an hour ago", -1h, false},
        {"a millisecond ahead", 1ms, true},
        {"a year ahead", 24h * 365, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto program = stand_in_restic(f.dir, R"(case "$1" in
  backup) echo '{"message_type":"summary","snapshot_id":"5ca1ab1e","data_added":1}' ;;
esac
exit 0)");
        const std::int64_t last_pass = T0 + c.last_pass.count();
        RecordMap stored;
        stored["e1"] = BackupRecord{.environment_id = "e1", .last_attempt_ms = T0 - 2 * 3'600'000,
                                    .last_forget_ms = last_pass};
        ASSERT_TRUE(write_records(f.dir / "host" / "backups.json", stored));
        const auto ai = make_ai_dir(f.dir / "data" / "e1" / "ai");
        auto record = runtime::block_on(f.backups(program)->backup({"e1", ai})).record;
        ASSERT_EQ(record.last_error, std::nullopt) << *record.last_error;
        EXPECT_EQ(record.last_forget_ms, c.due ? T0 : last_pass);
        bool forgot = false;
        for (const auto& run : logged_runs(f.dir)) forgot = forgot || run.front() == "forget";
        EXPECT_EQ(forgot, c.due);
    }
}

TEST(BackupRuns, RepositoryCheckFailureIsNotTakenForAMissingRepository) {
    Fixture f;
    const auto program = stand_in_restic(f.dir, R"(echo 'Fatal: wrong password or no key found' >&2; exit 1)");
    auto record = runtime::block_on(f.backups(program)->backup({"e1", make_ai_dir(f.dir / "ai")})).record;
    EXPECT_EQ(record.last_error, "restic cat config exited with 1: Fatal: wrong password or no key found");
    EXPECT_EQ(logged_runs(f.dir), (std::vector<Args>{{"cat", "config"}}));
}

// A lock that outlives `restic unlock` is a live process's: the run's error says so in
// place of restic's advice to run `unlock`, and keeps restic's line naming the lock.
TEST(BackupRuns, LockThatOutlivesUnlockIsReportedAsHeldByALiveProcess) {
    const std::string live = "the repository is locked by a live process: morvane-hostd ran `restic unlock`, which "
                             "left the lock in place";
    const struct {
        const char* name;
        const char* refusal;  // what the locked restic says
        std::string error;
    } cases[] = {
        {"restic 0.14",
         "echo 'unable to create lock in backend: repository is already locked exclusively by PID 41 on h by root' >&2\n"
         "  echo 'lock was created at 2024-05-01 10:00:00 (3s ago)' >&2\n"
         "  echo 'the `unlock` command can be used to remove stale locks' >&2; exit 1",
         "restic cat config exited with 1: " + live +
             " (unable to create lock in backend: repository is already locked exclusively by PID 41 on h by root)"},
        {"restic 0.17, exit code 11 without that line",
         "echo 'Fatal: unable to create lock in backend' >&2; exit 11", "restic cat config exited with 11: " + live},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto program = stand_in_restic(f.dir, std::string("case \"$1\" in\n  unlock) exit 0 ;;\nesac\n") + c.refusal);
        auto record = runtime::block_on(f.backups(program)->backup({"e1", make_ai_dir(f.dir / "ai")})).record;
        EXPECT_EQ(record.last_error, c.error);
        EXPECT_EQ(logged_runs(f.dir), (std::vector<Args>{{"cat", "config"}, {"unlock"}, {"cat", "config"}}));
    }
}

// Holds up restic's index listing for `environment` while the flag is set, so that a
// restic check stays just after taking the repository's exclusive lock (as a prune does).
std::shared_ptr<std::atomic<bool>> hold_index_listing(Fixture& f, const std::string& environment) {
    auto hold = std::make_shared<std::atomic<bool>>(true);
    f.peer.control_plane->add_route("POST", std::string(control_plane::BACKUP_PROXY_PATH) + environment,
                                    [&f, hold](const control_plane::RecordedRequest& request) {
                                        if (*hold && request.header("x-restic-path") == "index/") {
                                            return Answer::stall_before_head(2s);
                                        }
                                        return f.peer.store.answer(request);
                                    });
    return hold;
}

// A restic check of "e1" that holds the repository's lock (waited for in `locks`).
runtime::Task<runtime::Child> locking_check(Backups& backups, const fs::path& locks) {
    auto restic = co_await backups.restic("e1");
    if (!restic) throw std::runtime_error(restic.error().display());
    runtime::Command cmd(restic->program.string(), {"check"});
    cmd.env = restic->child_env();
    cmd.inherit_env = false;
    auto check = runtime::start_process(cmd);
    if (!check) throw std::runtime_error(check.error().display());
    for (int i = 0; i < 1200 && fs::is_empty(locks); ++i) co_await runtime::sleep_for(25ms);
    co_return std::move(*check);
}

TEST(BackupRuns, ALockLeftByAKilledResticIsRemovedAndTheBackupGoesOnWhileALiveOnesLockStays) {
    Fixture f;
    builder::testing::LogCapture logs;
    const std::string locked_warning = "backup repository locked; removing stale locks and trying again";
    const auto ai = make_ai_dir(f.dir / "data" / "e1" / "ai");
    auto backups = f.backups();
    auto first = runtime::block_on(backups->backup({"e1", ai})).record;
    ASSERT_EQ(first.last_error, std::nullopt) << *first.last_error;

    // A restic check takes the repository's exclusive lock (as a prune does) and is held up
    // by the control plane right after; it is stopped there, so its lock is a live one.
    const auto hold_index = hold_index_listing(f, "e1");
    const fs::path locks = f.peer.store.repository("e1") / "locks";
    struct Seen {
        bool locked_by_check = false;
        BackupRecord blocked, after;
        bool live_lock_stayed = false, killed_lock_stayed = false;
        std::size_t warnings_while_live = 0;
    };
    // (One runtime throughout: ending one kills the children it has.)
    auto seen = runtime::block_on([&]() -> runtime::Task<Seen> {
        Seen s;
        // (Targets are bound before they are awaited: g++ 12 mishandles a braced temporary
        // in a co_await expression.)
        const BackupTarget target{"e1", ai};
        auto check = co_await locking_check(*backups, locks);
        ::kill(check.pid(), SIGSTOP);
        *hold_index = false;
        s.locked_by_check = !fs::is_empty(locks);

        // Its lock stays: unlock removes no live restic's lock, and the run fails on it.
        s.blocked = (co_await backups->backup(target)).record;
        s.live_lock_stayed = !fs::is_empty(locks);
        s.warnings_while_live = logs.named(locked_warning).size();

        // Killed, it leaves its lock behind; the next run removes it and backs up, retention
        // pass (which takes the exclusive lock) included.
        ::kill(check.pid(), SIGKILL);
        (void)co_await check.wait();
        s.killed_lock_stayed = !fs::is_empty(locks);
        f.clock.advance(25h);
        s.after = (co_await backups->backup(target)).record;
        co_return s;
    }());
    ASSERT_TRUE(seen.locked_by_check);
    ASSERT_TRUE(seen.blocked.last_error);
    EXPECT_NE(seen.blocked.last_error->find(" exited with 1: the repository is locked by a live process: "
                                            "morvane-hostd ran `restic unlock`, which left the lock in place (unable "
                                            "to create lock in backend: repository is already locked exclusively by "
                                            "PID "),
              std::string::npos)
        << *seen.blocked.last_error;
    EXPECT_EQ(seen.blocked.last_error->find("can be used to remove stale locks"), std::string::npos)
        << *seen.blocked.last_error;
    EXPECT_TRUE(seen.live_lock_stayed);
    EXPECT_EQ(seen.warnings_while_live, 1u);

    EXPECT_TRUE(seen.killed_lock_stayed);
    EXPECT_EQ(seen.after.last_error, std::nullopt) << *seen.after.last_error;
    EXPECT_EQ(seen.after.last_forget_ms, T0 + std::chrono::milliseconds(25h).count());
    EXPECT_NE(seen.after.last_snapshot, first.last_snapshot);
    EXPECT_TRUE(fs::is_empty(locks));
    const auto warnings = logs.named(locked_warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1]["environment"], "e1");
    EXPECT_NE(warnings[1]["error"].get<std::string>().find("repository is already locked exclusively"),
              std::string::npos)
        << warnings[1];
}

const char* LISTING = R"([{"time":"2024-05-01T10:30:00+02:00","paths":["/old/e1/ai"],"id":"aaa111"},)"
                      R"({"time":"2024-05-01T09:00:00Z","paths":["/data/e1/ai"],"id":"bbb222"}])";

// A target for a restore in the fixture's directory, beside its data directory.
RestoreTarget restore_target(const Fixture& f, const fs::path& path) {
    auto target = RestoreTarget::open(path, f.dir / "data");
    if (!target) throw std::runtime_error(target.error().display());
    return std::move(*target);
}

TEST(BackupRuns, ListingAndRestoringGoOnPastALockLeftByAKilledRestic) {
    Fixture f;
    builder::testing::LogCapture logs;
    const auto ai = make_ai_dir(f.dir / "data" / "e1" / "ai");
    auto backups = f.backups();
    auto record = runtime::block_on(backups->backup({"e1", ai})).record;
    ASSERT_EQ(record.last_error, std::nullopt) << *record.last_error;

    // A restic check holding the exclusive lock (held up by the control plane right after
    // taking it) is killed, and its lock stays behind.
    const auto hold_index = hold_index_listing(f, "e1");
    const fs::path locks = f.peer.store.repository("e1") / "locks";
    const auto leave_stale_lock = [&]() -> runtime::Task<bool> {
        *hold_index = true;
        auto check = co_await locking_check(*backups, locks);
        ::kill(check.pid(), SIGKILL);
        (void)co_await check.wait();
        *hold_index = false;
        co_return !fs::is_empty(locks);
    };

    ASSERT_TRUE(runtime::block_on(leave_stale_lock()));
    auto listing = runtime::block_on(backups->snapshots({"e1", {}}));
    ASSERT_TRUE(listing) << listing.error().display();
    EXPECT_NE(listing->find(*record.last_snapshot), std::string::npos) << *listing;
    EXPECT_TRUE(fs::is_empty(locks));

    ASSERT_TRUE(runtime::block_on(leave_stale_lock()));
    const auto target = f.dir / "restored";
    auto restored = runtime::block_on(backups->restore({"e1", {}}, "latest", restore_target(f, target)));
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_TRUE(restored->starts_with(*record.last_snapshot)) << *restored;
    EXPECT_EQ(test::read_file(target / "notes.md"), "remember\n");
    EXPECT_TRUE(fs::is_empty(locks));

    std::vector<std::string> commands;
    for (const auto& warning : logs.named("backup repository locked; removing stale locks and trying again")) {
        EXPECT_EQ(warning["environment"], "e1");
        commands.push_back(warning["command"]);
    }
    EXPECT_EQ(commands, (std::vector<std::string>{"snapshots", "snapshots"}));
}

TEST(BackupRuns, RestoreListsTheEnvironmentsSnapshotsAndRestoresTheChosenPath) {
    Fixture f;
    const auto program = stand_in_restic(f.dir, std::string("case \"$1\" in\n"
                                                            "  snapshots) echo '") + LISTING + "' ;;\n"
                                                "  version) echo 'restic 0.17.3 compiled with go1.23.1 on linux/amd64' ;;\n"
                                                "esac\nexit 0");
    auto backups = f.backups(program);
    const auto target = f.dir / "restored";

    auto latest = runtime::block_on(backups->restore({"e1", {}}, "latest", restore_target(f, target)));
    ASSERT_TRUE(latest) << latest.error().display();
    auto by_prefix = runtime::block_on(backups->restore({"e1", {}}, "aaa", restore_target(f, target)));
    ASSERT_TRUE(by_prefix) << by_prefix.error().display();
    auto unknown = runtime::block_on(backups->restore({"e1", {}}, "ccc", restore_target(f, f.dir / "never")));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), R"(no snapshot "ccc" for this environment)");
    auto listing = runtime::block_on(backups->snapshots({"e1", {}}));
    ASSERT_TRUE(listing);
    EXPECT_EQ(*listing, std::string(LISTING) + "\n");

    const Args list{"snapshots", "--json", "--tag", "env:e1"};
    EXPECT_EQ(logged_runs(f.dir), (std::vector<Args>{
                                      list,
                                      {"version"},
                                      {"restore", "bbb222:/data/e1/ai", "--target", "/proc/self/fd/3"},
                                      list,
                                      {"version"},
                                      {"restore", "aaa111:/old/e1/ai", "--target", "/proc/self/fd/3"},
                                      list,
                                      {"snapshots", "--json"},
                                  }));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(fs::exists(f.dir / "never")) << "a failed restore leaves no directory it made";
}

TEST(BackupRuns, ResticBefore016RestoresThroughAStagingDirectory) {
    // The stand-in restores like restic 0.14: every path of the snapshot whole, below the
    // directory it is handed.
    struct Case {
        const char* name;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"restic 0.14", "restic 0.14.0 compiled with go1.19.8 on linux/amd64"},
        {"a release it cannot name", "restic (unknown version)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const auto program = stand_in_restic(
            f.dir, std::string("case \"$1\" in\n"
                               "  snapshots) echo '") + LISTING + "' ;;\n"
                       "  version) echo '" + c.version + "' ;;\n"
                       "  restore) mkdir -p /proc/self/fd/3/data/e1/ai/state /proc/self/fd/3/old/e1/ai\n"
                       "           echo restored > /proc/self/fd/3/data/e1/ai/notes.md\n"
                       "           echo '{}' > /proc/self/fd/3/data/e1/ai/state/session.json\n"
                       "           echo other > /proc/self/fd/3/old/e1/ai/notes.md\n"
                       "           echo elsewhere > /proc/self/fd/3/data/e1/beside ;;\n"
                       "esac\nexit 0");
        const auto target = f.dir / "restored";
        test::write_file(target / "kept", "kept\n");
        fs::permissions(target, fs::perms(0700));
        auto restored = runtime::block_on(f.backups(program)->restore({"e1", {}}, "latest", restore_target(f, target)));
        ASSERT_TRUE(restored) << restored.error().display();

        EXPECT_EQ(logged_runs(f.dir).back(),
                  (Args{"restore", "bbb222", "--target", "/proc/self/fd/3", "--include", "/data/e1/ai"}));
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(target)) {
            names.push_back(entry.path().lexically_relative(target).string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"kept", "notes.md", "state", "state/session.json"}));
        EXPECT_EQ(test::read_file(target / "notes.md"), "restored\n");
    }
}

TEST(BackupRuns, FailedRestoreNamesRestic) {
    Fixture f;
    const auto program = stand_in_restic(
        f.dir, std::string("case \"$1\" in\n"
                           "  snapshots) echo '") + LISTING + "' ;;\n"
                   "  version) echo 'restic 0.17.3 compiled with go1.23.1 on linux/amd64' ;;\n"
                   "  *) echo 'Fatal: disk full' >&2; exit 1 ;;\n"
                   "esac");
    auto restored = runtime::block_on(f.backups(program)->restore({"e1", {}}, "latest", restore_target(f, f.dir / "r")));
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().display(), "restic restore exited with 1: Fatal: disk full");
}

TEST(BackupSchedule, OneTaskBacksUpEveryDueEnvironmentOldestFirst) {
    Fixture f;
    const auto gate = f.dir / "gate";
    // backup runs wait while the gate file exists (at most ten seconds).
    const auto program = stand_in_restic(f.dir, "if [ \"$1\" = backup ]; then i=0; while [ -e " + gate.string() +
                                                    " ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done; fi; exit 0");
    RecordMap stored;
    stored["env-b"] = BackupRecord{.environment_id = "env-b", .last_attempt_ms = T0 - 2 * 3'600'000};
    stored["env-c"] = BackupRecord{.environment_id = "env-c", .last_attempt_ms = T0 - 10 * 60'000};
    ASSERT_TRUE(write_records(f.dir / "host" / "backups.json", stored));
    auto backups = f.backups(program);
    const std::vector<BackupTarget> targets = {
        {"env-a", make_ai_dir(f.dir / "data" / "a")},
        {"env-b", make_ai_dir(f.dir / "data" / "b")},
        {"env-c", make_ai_dir(f.dir / "data" / "c")},  // backed up ten minutes ago: not due
        {"env-d", f.dir / "data" / "missing"},         // no directory: never due
    };

    test::write_file(gate, "");
    runtime::block_on([&]() -> runtime::Task<void> {
        co_await backups->schedule(targets);
        EXPECT_EQ(co_await backups->running(), "env-a");
        // A task at work: nothing new starts, also when targets are due.
        co_await backups->schedule(targets);
        fs::remove(gate);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (co_await backups->running() && std::chrono::steady_clock::now() < deadline) {
            co_await runtime::sleep_for(20ms);
        }
        EXPECT_EQ(co_await backups->running(), std::nullopt);
    }());

    std::vector<std::string> backed_up;
    for (const auto& run : logged_runs(f.dir)) {
        if (run.front() == "backup") backed_up.push_back(run.back());
    }
    EXPECT_EQ(backed_up, (std::vector<std::string>{(f.dir / "data" / "a").string(), (f.dir / "data" / "b").string()}));
    auto records = runtime::block_on(backups->records());
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].last_success_ms, T0);
    EXPECT_EQ(records[1].last_success_ms, T0);
    EXPECT_EQ(records[2], stored["env-c"]);
}

TEST(BackupSchedule, IntervalZeroSchedulesNothing) {
    Fixture f;
    auto settings = f.settings(stand_in_restic(f.dir, "exit 0"));
    settings.interval_mins = 0;
    auto backups = Backups::create(settings, f.peer.proxy());
    runtime::block_on(backups->schedule({{"env-a", make_ai_dir(f.dir / "a")}}));
    EXPECT_EQ(runtime::block_on(backups->running()), std::nullopt);
    EXPECT_FALSE(fs::exists(f.dir / "restic.log"));
}

}  // namespace
}  // namespace morvane::host_core::backup
