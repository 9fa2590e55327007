// The backup service's state: backups.json as written and read, shared by processes that
// store at the same time, an unreadable file kept instead of overwritten, the running
// marker of the scheduled task, and the relay that comes back after its server ended.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/backups.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::ScratchDir;

// Runs the backup service against a real backups.json in a scratch directory and checks both what
// its calls return and what they leave on disk. Services created from the same settings share one
// state file, so a second one stands for a restart or for another process. The tests use
// read_records, write_records, update_records and resolve to look at the file, or at the merge
// rule, without a service's memory in between. Service calls are coroutines driven by
// runtime::block_on. The last two tests leave the file aside and follow the scheduled task and the
// relay.
BackupSettings settings_in(const ScratchDir& dir) {
    BackupSettings settings;
    settings.host_name = "h1";
    settings.interval_mins = 360;
    settings.restic_install_dir = dir / "restic-bin";
    settings.restic_cache_dir = dir / "restic-cache";
    // The "host" directory is named here but not created. Tests that need it beforehand create it
    // themselves; in the others the first store has to make it.
    settings.state_file = dir / "host" / "backups.json";
    return settings;
}

// Answers each call with an error. Tests that just store and read records do not depend on it,
// while a scheduled run ends quickly with a failure that can be looked for in its record.
BackupProxy no_proxy() {
    return [](BackupCall) -> Task<Result<BackupReply>> { co_return schema_error::fail("no control plane here"); };
}

// Stores b before a, so that finding a first shows an order by id and not by time of storing. The
// file is compared as one whole text: a changed indent, field order or trailing newline fails
// here.
TEST(BackupState, FileIsPrettySortedWithEveryFieldAndNoFinalLineBreak) {
    ScratchDir dir;
    auto backups = Backups::create(settings_in(dir), no_proxy());
    runtime::block_on([&]() -> Task<void> {
        BackupRecord b{.environment_id = "b", .ai_dir = "/data/b/.ai", .last_attempt_ms = 20, .last_success_ms = 21,
                       .last_snapshot = "snap", .last_added_bytes = 42};
        BackupRecord a{.environment_id = "a", .ai_dir = "/data/a/.ai", .last_attempt_ms = 10, .last_error = "boom"};
        EXPECT_TRUE(co_await backups->store(b));
        EXPECT_TRUE(co_await backups->store(a));
        auto listed = co_await backups->records();
        EXPECT_EQ(listed, (std::vector<BackupRecord>{a, b}));
    }());
    // Optionals without a value are written as null, not left out: a has five of them beside its
    // error, b has two.
    EXPECT_EQ(test::read_file(dir / "host" / "backups.json"),
              "{\n"
              "  \"a\": {\n"
              "    \"environment_id\": \"a\",\n"
              "    \"ai_dir\": \"/data/a/.ai\",\n"
              "    \"last_attempt_ms\": 10,\n"
              "    \"last_success_ms\": null,\n"
              "    \"last_forget_ms\": null,\n"
              "    \"last_snapshot\": null,\n"
              "    \"last_added_bytes\": null,\n"
              "    \"last_error\": \"boom\"\n"
              "  },\n"
              "  \"b\": {\n"
              "    \"environment_id\": \"b\",\n"
              "    \"ai_dir\": \"/data/b/.ai\",\n"
              "    \"last_attempt_ms\": 20,\n"
              "    \"last_success_ms\": 21,\n"
              "    \"last_forget_ms\": null,\n"
              "    \"last_snapshot\": \"snap\",\n"
              "    \"last_added_bytes\": 42,\n"
              "    \"last_error\": null\n"
              "  }\n"
              "}");
    // No file of this name may remain beside the state file once both stores have returned.
    EXPECT_FALSE(fs::exists(dir / "host" / "backups.json.tmp"));

    // A new service (a restart) reads the same records back.
    auto again = Backups::create(settings_in(dir), no_proxy());
    auto reread = runtime::block_on(again->records());
    ASSERT_EQ(reread.size(), 2u);
    // Index 1 is b, since records come back in id order; its 42 shows that a number survives the
    // way through the text.
    EXPECT_EQ(reread[1].last_added_bytes, 42u);
}

// Each row is written to a file of its own and read by read_records directly, because a service
// shows an unreadable file as an empty list and would hide the error compared here.
TEST(BackupState, ReadingTakesDefaultsSkipsUnknownKeysAndRefusesDuplicates) {
    struct Case {
        const char* name;
        const char* text;
        bool readable;
        BackupRecord expected;
    };
    // A missing key and an unknown key are both accepted, the unknown one even with nested
    // content. Null is accepted where the field is optional (last_error) and refused where it is
    // plain text (ai_dir). One bad field refuses the whole file, not just its record.
    const std::vector<Case> cases = {
        {"empty record", R"({"e1": {}})", true, BackupRecord{}},
        {"unknown key", R"({"e1": {"ai_dir": "/x", "colour": [1, {"a": null}]}})", true, BackupRecord{.ai_dir = "/x"}},
        {"null for an optional", R"({"e1": {"last_error": null, "last_success_ms": 5}})", true,
         BackupRecord{.last_success_ms = 5}},
        {"duplicated key", R"({"e1": {"ai_dir": "/x", "ai_dir": "/y"}})", false, {}},
        {"null for a required text", R"({"e1": {"ai_dir": null}})", false, {}},
        {"negative byte count", R"({"e1": {"last_added_bytes": -1}})", false, {}},
        {"not an object", R"([])", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        test::write_file(dir / "backups.json", c.text);
        auto records = read_records(dir / "backups.json");
        // The two must agree before either branch runs: the first uses the records, the second the
        // error, and each exists in one outcome alone.
        ASSERT_EQ(records.has_value(), c.readable);
        if (c.readable) {
            ASSERT_EQ(records->size(), 1u);
            // The expected records leave environment_id at its default, although the key is "e1":
            // the reader takes the field from the record's own text and does not fill it in from
            // the key.
            EXPECT_EQ(records->at("e1"), c.expected);
        } else {
            // A duplicate key, a wrong type, a negative count and a wrong top-level value all give
            // this same text, so it tells that decoding failed but not why.
            EXPECT_EQ(records.error().message->text, "decode backup state");
        }
    }
    ScratchDir dir;
    auto missing = read_records(dir / "none.json");
    ASSERT_FALSE(missing);
    // A missing file is an error for read_records too, with a text that names the path and differs
    // from the decoding one. Storing through a service still works without a file, as the first
    // test shows.
    EXPECT_EQ(missing.error().message->text, "read " + (dir / "none.json").string());
}

TEST(BackupState, UnreadableFileIsMovedAsideBeforeTheFirstWrite) {
    ScratchDir dir;
    const auto settings = settings_in(dir);
    // The key ai_dir appears twice, which is one of the forms read_records refuses as a whole.
    const std::string bad = R"({"other": {"ai_dir": "/x", "ai_dir": "/y"}})";
    test::write_file(settings.state_file, bad);

    auto backups = Backups::create(settings, no_proxy());
    // Reading through the service gives an empty list here instead of an error, so a damaged file
    // does not stop the service from starting.
    EXPECT_TRUE(runtime::block_on(backups->records()).empty());
    // Nothing is touched until a record is stored.
    EXPECT_EQ(test::read_file(settings.state_file), bad);

    BackupRecord record{.environment_id = "e1", .ai_dir = "/data/e1/.ai", .last_attempt_ms = 7};
    EXPECT_TRUE(runtime::block_on(backups->store(record)));
    // The second store meets the readable file that the first one wrote and must not move that
    // aside as well; the count of one below depends on this.
    EXPECT_TRUE(runtime::block_on(backups->store(record)));

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(settings.state_file.parent_path())) {
        // The name goes on after this prefix with a part the test does not fix, so the directory
        // is searched instead of asking for one path.
        if (entry.path().filename().string().starts_with("backups.json.unreadable-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    // The old content is kept byte for byte, so whoever looks into the damage still finds what was
    // there.
    EXPECT_EQ(test::read_file(aside[0]), bad);
    auto now = read_records(settings.state_file);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->at("e1"), record);
}

TEST(BackupState, FailedWriteKeepsTheRecordInMemory) {
    ScratchDir dir;
    auto settings = settings_in(dir);
    // A regular file where the directory belongs makes creating it fail for root as well, which
    // taking away permissions would not.
    test::write_file(dir / "host", "a file where the directory should be");
    auto backups = Backups::create(settings, no_proxy());
    auto stored = runtime::block_on(backups->store(BackupRecord{.environment_id = "e1", .ai_dir = "/x", .last_attempt_ms = 1}));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message->text, "create " + (dir / "host").string());
    // The failed store reported its error and yet the service still answers with the record, so a
    // full disk or a bad path does not make it forget a backup that was made.
    EXPECT_EQ(runtime::block_on(backups->record("e1")).ai_dir, "/x");
}

// Each process of the daemon (`run`, a `backup` typed by hand) has a service of its own
// over the same backups.json; every one stores its records while the others do, for many
// rounds. Each child's service reads the file once, before the others have written.
TEST(BackupState, ProcessesStoringAtOnceKeepEachOthersRecords) {
    constexpr int PROCESSES = 2;
    constexpr int ROUNDS = 50;
    ScratchDir dir;
    const auto settings = settings_in(dir);
    // A pipe used as a starting gate. Nothing is ever written to it: each child blocks in read
    // until the last write end is closed, and then gets end of file. This is why each child first
    // closes its own copy of go[1]; with that copy open it would wait forever.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < PROCESSES; ++p) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(go[1]);
            auto backups = Backups::create(settings, no_proxy());
            char start;
            (void)::read(go[0], &start, 1);
            // The service and the process number are passed as parameters instead of captures. A
            // coroutine copies its parameters into its frame, whereas captures live in the lambda
            // object and are gone once that temporary is.
            const bool all_stored = runtime::block_on([](std::shared_ptr<Backups> backups, int p) -> Task<bool> {
                bool ok = true;
                for (int round = 0; round < ROUNDS; ++round) {
                    // A new environment each round, and one that changes every round.
                    BackupRecord fresh{.environment_id = fmt::format("p{}-{}", p, round), .last_attempt_ms = round};
                    BackupRecord same{.environment_id = fmt::format("p{}", p), .last_attempt_ms = round};
                    // The store stands left of && so that it runs even after an earlier one
                    // failed; with ok on the left, the first failure would skip the rest of the
                    // child's stores.
                    ok = (co_await backups->store(fresh)).has_value() && ok;
                    ok = (co_await backups->store(same)).has_value() && ok;
                }
                // The outcome leaves the child as its exit status, because a failed expectation
                // recorded in a forked process would not reach the parent's test result.
                co_return ok;
            }(backups, p));
            ::_exit(all_stored ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);  // all start at once
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child ended by a signal counts as failed too, since WIFEXITED is false for it.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a store failed in process " << pid;
    }

    auto stored = read_records(settings.state_file);
    ASSERT_TRUE(stored) << stored.error().display();
    // Each process leaves 50 records of single rounds and one that it rewrites each round: 2 * (50
    // + 1) = 102. A smaller number means that one process wrote back a file without the other's
    // records.
    EXPECT_EQ(stored->size(), static_cast<std::size_t>(PROCESSES * (ROUNDS + 1)));
    for (int p = 0; p < PROCESSES; ++p) {
        for (int round = 0; round < ROUNDS; ++round) {
            EXPECT_TRUE(stored->contains(fmt::format("p{}-{}", p, round))) << fmt::format("p{}-{} lost", p, round);
        }
        ASSERT_TRUE(stored->contains(fmt::format("p{}", p)));
        // The rewritten record must hold the last round, 49. An earlier value would mean that a
        // stale copy went over a newer one.
        EXPECT_EQ(stored->at(fmt::format("p{}", p)).last_attempt_ms, ROUNDS - 1);
    }
    // Nothing but the file is left beside it: its lock is in the lock directory.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(settings.state_file.parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"backups.json"}));
}

// What another process stored is what this one shows and schedules by: an environment it
// has just backed up is not due here, one without a record is.
TEST(BackupState, RecordsStoredByAnotherProcessAreSeenAndDecideWhatIsDue) {
    ScratchDir dir;
    const auto settings = settings_in(dir);
    constexpr std::int64_t NOW = 1'800'000'000'000;
    BackupOptions options;
    // A fixed clock makes it certain what is due and lets the test recognise the time the daemon
    // writes.
    options.clock = [] { return NOW; };
    auto daemon = Backups::create(settings, no_proxy(), options);
    auto command = Backups::create(settings, no_proxy());
    // The success lies 10 ms before NOW, while the interval is 360 minutes, or 21,600,000 ms, so
    // env-hand is far from due.
    const BackupRecord by_hand{.environment_id = "env-hand", .ai_dir = (dir / "hand").string(),
                               .last_attempt_ms = NOW - 1000, .last_success_ms = NOW - 10};
    fs::create_directories(dir / "hand");
    fs::create_directories(dir / "new");
    const std::vector<BackupTarget> targets = {{"env-hand", dir / "hand"}, {"env-new", dir / "new"}};

    runtime::block_on([&]() -> Task<void> {
        EXPECT_TRUE(co_await command->store(by_hand));
        // The daemon's service was created before this record was stored, so it can show it only
        // by looking at the file again and not from what it held at its start.
        auto seen = co_await daemon->records();
        EXPECT_EQ(seen, (std::vector<BackupRecord>{by_hand}));
        auto one = co_await daemon->record(by_hand.environment_id);
        EXPECT_EQ(one, by_hand);

        co_await daemon->schedule(targets);
        // Only env-new was due; its run fails here (no control plane) and is recorded.
        for (int i = 0; i < 1000 && (co_await daemon->running()); ++i) co_await runtime::sleep_for(10ms);
        EXPECT_EQ(co_await daemon->running(), std::nullopt);
    }());
    auto stored = read_records(settings.state_file);
    ASSERT_TRUE(stored) << stored.error().display();
    ASSERT_EQ(stored->size(), 2u);
    // An unchanged record shows that env-hand was not run: a run would have set a new attempt time
    // of NOW.
    EXPECT_EQ(stored->at("env-hand"), by_hand);
    EXPECT_EQ(stored->at("env-new").last_attempt_ms, NOW);
    EXPECT_TRUE(stored->at("env-new").last_error);
}

// A record whose update failed (here: its lock directory was opened to others) stays in
// memory and reaches the file with the next update, beside what others stored meanwhile.
TEST(BackupState, RecordThatCouldNotBeStoredGoesInWithTheNextUpdate) {
    ScratchDir dir;
    const auto settings = settings_in(dir);
    fs::create_directories(settings.state_file.parent_path());
    const fs::path locks = dir / "locks";
    // The text is copied before setenv, which may invalidate the pointer. After that the pointer
    // serves just to tell a variable that was set from one that was not.
    const char* suite_locks = std::getenv("MORVANE_LOCK_DIR");
    const std::string restore = suite_locks ? suite_locks : "";
    ASSERT_EQ(::setenv("MORVANE_LOCK_DIR", locks.c_str(), 1), 0);
    // Has to come after the setenv, which it reads, and before the chmod below: asking for the
    // lock paths is what creates the locks directory, as nothing in the test does.
    const auto locked_by = records_lock_paths(settings.state_file);
    ASSERT_TRUE(locked_by) << locked_by.error().display();
    ASSERT_EQ(locked_by->size(), 2u) << "the lock is taken in the home's lock directory and in MORVANE_LOCK_DIR's";
    EXPECT_EQ(locked_by->back(), locks / locked_by->back().filename());
    EXPECT_TRUE(locked_by->back().filename().string().starts_with("backups-")) << locked_by->back();
    ASSERT_EQ(::chmod(locks.c_str(), 0755), 0);

    auto backups = Backups::create(settings, no_proxy());
    const BackupRecord first{.environment_id = "e1", .ai_dir = "/data/e1/ai", .last_attempt_ms = 1};
    const BackupRecord other{.environment_id = "e2", .ai_dir = "/data/e2/ai", .last_attempt_ms = 2};
    const BackupRecord second{.environment_id = "e3", .ai_dir = "/data/e3/ai", .last_attempt_ms = 3};
    runtime::block_on([&]() -> Task<void> {
        auto refused = co_await backups->store(first);
        EXPECT_FALSE(refused);
        // The rest makes sense only after a refusal. GoogleTest's ASSERT macros cannot do this
        // here, since they contain a plain return, which a coroutine may not have. Leaving the
        // coroutine still reaches the code below that restores the environment variable.
        if (refused) co_return;
        EXPECT_TRUE(refused.error().display().starts_with("lock directory " + locks.string() +
                                                          " (open to group or others (mode 0755); chmod 700 " +
                                                          locks.string() + " closes it)"))
            << refused.error().display();
        // The lock is refused before anything is written, so the failed store leaves no file
        // behind.
        EXPECT_FALSE(fs::exists(settings.state_file));
        auto kept = co_await backups->record(first.environment_id);
        EXPECT_EQ(kept, first);

        EXPECT_EQ(::chmod(locks.c_str(), 0700), 0);
        // Another process stores meanwhile; it knows nothing of e1.
        auto elsewhere = Backups::create(settings, no_proxy());
        EXPECT_TRUE(co_await elsewhere->store(other));
        auto seen = co_await backups->records();
        // The file holds e2 alone at this point; e1 comes from the service's memory. The list is a
        // merge of both, in id order.
        EXPECT_EQ(seen, (std::vector<BackupRecord>{first, other}));

        // Only e3 is handed over, but e1 is still pending and has to go into the file in the same
        // update.
        EXPECT_TRUE(co_await backups->store(second));
    }());
    // The variable belongs to the whole process, so later tests would take their locks in this
    // test's deleted directory if it stayed set.
    if (suite_locks) {
        ::setenv("MORVANE_LOCK_DIR", restore.c_str(), 1);
    } else {
        ::unsetenv("MORVANE_LOCK_DIR");
    }
    auto stored = read_records(settings.state_file);
    ASSERT_TRUE(stored) << stored.error().display();
    // Compared as a whole map: it proves that e1 was caught up, that e2 was not overwritten by a
    // service that had not stored it, and that nothing else got in.
    EXPECT_EQ(*stored, (RecordMap{{"e1", first}, {"e2", other}, {"e3", second}}));
}

// Another user (uid 65534) puts files in a sticky state directory everyone may write before
// the daemon does: records that say the last backup was in the year 2100, or a lock file
// everyone may open. Neither is read or locked: the environment is due and backed up; its
// record, which cannot be stored beside planted records, is kept in memory, and stored
// beside a planted lock file, which is not the daemon's (its lock is in its lock
// directory). The planted file stays as it was.
TEST(BackupState, FilesAnotherUserPlantedInASharedStateDirectoryAreNeitherReadNorLocked) {
    constexpr uid_t NOBODY = 65534;
    constexpr std::int64_t NOW = 1'800'000'000'000;
    constexpr std::int64_t YEAR_2100 = 4'102'444'800'000;
    // The doubled braces are literal ones for fmt, and {0} puts the same time into both fields.
    // The snapshot name "deadbeef" is a marker: finding it later in the daemon's record would mean
    // that the planted file had been read.
    const std::string future = fmt::format(
        R"({{"env-1": {{"environment_id": "env-1", "ai_dir": "/x", "last_attempt_ms": {0}, "last_success_ms": {0},)"
        R"( "last_snapshot": "deadbeef", "last_added_bytes": 1}}}})",
        YEAR_2100);
    struct Case {
        const char* planted;  // its name in the state directory
        std::string content;
        const char* verb;
    };
    const Case cases[] = {
        {"backups.json", future, "read"},
        {"backups.json.lock", "", "lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted);
        ScratchDir dir;
        const auto settings = settings_in(dir);
        const fs::path state_dir = settings.state_file.parent_path();
        fs::create_directories(state_dir);
        // World-writable with the sticky bit, like /tmp: anyone may create files here, but may not
        // remove or rename those of others.
        ASSERT_EQ(::chmod(state_dir.c_str(), 01777), 0);
        const fs::path planted = state_dir / c.planted;
        test::write_file(planted, c.content);
        ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
        // Giving a file to another user needs root rights (on Linux, CAP_CHOWN), so the test stops
        // here when run without them.
        ASSERT_EQ(::chown(planted.c_str(), NOBODY, NOBODY), 0);
        fs::create_directories(dir / "env-1");

        BackupOptions options;
        options.clock = [] { return NOW; };
        auto daemon = Backups::create(settings, no_proxy(), options);
        const std::vector<BackupTarget> targets = {{"env-1", dir / "env-1"}};
        // Tells the two rows apart: in the first the state file itself is the foreign one, in the
        // second just a file with a lock's name beside it.
        const bool records_planted = c.verb == std::string("read");
        const std::string refusal = fmt::format("{} {} (owned by uid 65534)", c.verb,
                                                (records_planted ? settings.state_file : planted).string());
        const auto started = std::chrono::steady_clock::now();
        runtime::block_on([&]() -> Task<void> {
            EXPECT_TRUE((co_await daemon->records()).empty());
            co_await daemon->schedule(targets);
            for (int i = 0; i < 1000 && (co_await daemon->running()); ++i) co_await runtime::sleep_for(10ms);
            EXPECT_EQ(co_await daemon->running(), std::nullopt);
            const auto kept = co_await daemon->record("env-1");
            // An attempt time of NOW can come only from a run made under the fixed clock; the
            // planted record would give the year 2100.
            EXPECT_EQ(kept.last_attempt_ms, NOW) << "the environment was not backed up";
            EXPECT_NE(kept.last_snapshot, std::optional<std::string>("deadbeef"));

            // The scheduled run's own store gives its result to nobody here, so the record is
            // stored once more to see the outcome directly.
            const auto stored = co_await daemon->store(kept);
            if (records_planted) {
                EXPECT_FALSE(stored);
                if (!stored) {
                    EXPECT_EQ(stored.error().display(), refusal);
                }
            } else {
                EXPECT_TRUE(stored) << stored.error().display();
            }
        }());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "a store waited on the planted lock";
        EXPECT_EQ(test::read_file(planted), c.content);
        struct stat st {};
        ASSERT_EQ(::stat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, NOBODY);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(state_dir)) names.push_back(entry.path().filename().string());
        // One name in the first case: the foreign file is neither replaced nor moved aside, unlike
        // an undecodable file of the daemon's own. Two in the second: backups.json and the planted
        // file, with no temporary file left.
        EXPECT_EQ(names.size(), records_planted ? 1u : 2u) << "besides the plant: the records, when stored";
    }
}


// What goes into the file for an environment whose record another process may have stored
// since the run began.
TEST(BackupState, AStoreNeverPutsAnOlderRecordOverANewerOne) {
    constexpr std::int64_t NOW = 1'800'000'000'000;
    // The records differ in start time and in snapshot name, so a failed comparison shows at once
    // which one won. From oldest to newest start: set_back, base, earlier, ours and same_start
    // together, later, ahead.
    const BackupRecord base{.environment_id = "e1", .last_attempt_ms = NOW - 10'000, .last_snapshot = "base"};
    const BackupRecord ours{.environment_id = "e1", .last_attempt_ms = NOW - 5'000, .last_snapshot = "ours"};
    const BackupRecord earlier{.environment_id = "e1", .last_attempt_ms = NOW - 7'000, .last_snapshot = "earlier"};
    const BackupRecord later{.environment_id = "e1", .last_attempt_ms = NOW - 1'000, .last_snapshot = "later"};
    const BackupRecord same_start{.environment_id = "e1", .last_attempt_ms = NOW - 5'000, .last_snapshot = "same"};
    const BackupRecord ahead{.environment_id = "e1", .last_attempt_ms = NOW + 3'600'000, .last_snapshot = "ahead"};
    const BackupRecord set_back{.environment_id = "e1", .last_attempt_ms = NOW - 3'600'000, .last_snapshot = "back"};
    struct Case {
        const char* name;
        std::optional<BackupRecord> in_file;
        // Holds the record to store and, as its base, what the run found when it began. An empty
        // BackupRecord as base says that there was none; nullopt says that the base is not known.
        PendingRecord pending;
        // A reference is enough, since the records above outlive the table.
        const BackupRecord& expected;
    };
    // If the file still holds the base, the new record goes in whatever the times say: set_back
    // replaces ahead, though it started two hours earlier. Otherwise the later start wins, so
    // later (NOW - 1,000) stays over ours (NOW - 5,000), and ours replaces earlier (NOW - 7,000).
    // A tie goes to the new record, and a time after NOW does not count as newer.
    const std::vector<Case> cases = {
        {"the file holds what the run began from", base, {ours, base}, ours},
        {"the file holds nothing", std::nullopt, {ours, base}, ours},
        {"the file held nothing when the run began", std::nullopt, {ours, BackupRecord{}}, ours},
        {"another process stored a run that began later", later, {ours, base}, later},
        {"another process stored a run that began earlier", earlier, {ours, base}, ours},
        {"another run began at the same moment", same_start, {ours, base}, ours},
        {"another process stored one where the run began with none", later, {ours, BackupRecord{}}, later},
        // The clock was set back an hour after the file's record was written.
        {"the file holds the run's start, from before the clock was set back", ahead, {set_back, ahead}, set_back},
        {"another process stored a time after now", ahead, {ours, base}, ours},
        {"an unknown base goes in over an older record", earlier, {ours, std::nullopt}, ours},
        {"an unknown base stays out over a newer record", later, {ours, std::nullopt}, later},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolve(c.in_file, c.pending, NOW), c.expected);
        // The same through the file.
        ScratchDir dir;
        const fs::path path = dir / "backups.json";
        if (c.in_file) {
            // Rows without a record in the file get no file at all, so update_records also has to
            // cope with a missing one.
            ASSERT_TRUE(write_records(path, RecordMap{{"e1", *c.in_file}}));
        }
        // A wait of zero is enough because nobody else holds this file's lock.
        auto written = update_records(path, PendingMap{{"e1", c.pending}}, 0s, NOW);
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_EQ(read_records(path)->at("e1"), c.expected);
    }
}

// While a store waits for another process's lock on the file, the records stay readable at
// once; a record whose store gave up goes in with the next scheduling step, which does not
// wait for the lock.
TEST(BackupState, WaitingForTheFileLockHoldsUpOnlyTheStoreThatWaits) {
    ScratchDir dir;
    const auto settings = settings_in(dir);
    fs::create_directories(settings.state_file.parent_path());
    BackupOptions options;
    // Long enough to tell a read that queued behind the store, taking close to 2 seconds, from one
    // that did not; the limits below are 1 second.
    options.records_lock_wait = 2s;
    auto backups = Backups::create(settings, no_proxy(), options);
    const BackupRecord record{.environment_id = "e1", .ai_dir = "/data/e1/ai", .last_attempt_ms = 1};
    const auto locks = records_lock_paths(settings.state_file);
    ASSERT_TRUE(locks) << locks.error().display();
    // Held in the last lock directory, MORVANE_LOCK_DIR's: every store takes that one too.
    auto holder = test::hold_lock(locks->back(), dir / "holder");
    // Collects what the coroutine saw, to be checked after it. The two file flags start at the
    // value that fails their check, so a step that was left out cannot pass unnoticed.
    struct Seen {
        std::chrono::steady_clock::duration slowest_read{};
        std::vector<BackupRecord> shown;
        std::optional<std::string> refusal;
        bool in_file_while_held = true;
        std::chrono::steady_clock::duration retry_took{};
        bool in_file_after_release = false;
    };
    auto seen = runtime::block_on([&]() -> Task<Seen> {
        Seen s;
        // Atomic because the spawned task may run on another thread. It is set after the refusal
        // is written, so once the loop has seen it the refusal can be read.
        std::atomic<bool> stored = false;
        const BackupRecord none_before{};
        // The task refers to locals of the enclosing coroutine, which must therefore not end
        // before it. The loop below sees to that by waiting for stored.
        runtime::spawn([&]() -> Task<void> {
            auto outcome = co_await backups->store(record, none_before);
            if (!outcome) s.refusal = outcome.error().display();
            stored = true;
        });
        while (!stored) {
            const auto started = std::chrono::steady_clock::now();
            s.shown = co_await backups->records();
            s.slowest_read = std::max(s.slowest_read, std::chrono::steady_clock::now() - started);
            co_await runtime::sleep_for(50ms);
        }
        const auto started = std::chrono::steady_clock::now();
        const std::vector<BackupTarget> no_targets;
        // With no targets there is nothing to back up, so this step shows just the retry of the
        // pending record. The lock is still held, and the step has to give up quickly.
        co_await backups->schedule(no_targets);
        s.retry_took = std::chrono::steady_clock::now() - started;
        s.in_file_while_held = fs::exists(settings.state_file);
        holder.reset();
        co_await backups->schedule(no_targets);
        auto stored_records = read_records(settings.state_file);
        s.in_file_after_release = stored_records && stored_records->contains("e1");
        co_return s;
    }());
    EXPECT_LT(seen.slowest_read, 1s);
    // The last list read before the store gave up already shows the record, although no file
    // exists yet.
    EXPECT_EQ(seen.shown, (std::vector<BackupRecord>{record}));
    EXPECT_EQ(seen.refusal, "lock " + locks->back().string() +
                                " (held by another process for 2 seconds)");
    EXPECT_LT(seen.retry_took, 1s);
    EXPECT_FALSE(seen.in_file_while_held);
    EXPECT_TRUE(seen.in_file_after_release);
}

TEST(ScheduledBackup, OneTaskAtATimeAndTheMarkerAlwaysClears) {
    ScratchDir dir;
    auto backups = Backups::create(settings_in(dir), no_proxy());
    struct Case {
        const char* name;
        bool throws;
    };
    // Both rows use the same service, so the second also shows that a new task can start after the
    // first one ended.
    for (const Case c : {Case{"steps succeed", false}, Case{"a step throws", true}}) {
        SCOPED_TRACE(c.name);
        runtime::block_on([&]() -> Task<void> {
            std::vector<std::optional<std::string>> seen;
            std::atomic<int> steps = 0;
            // The test holds this mutex while it makes the second start. The first step blocks on
            // it, so the task is certain to be still at work then.
            runtime::AsyncMutex gate;
            auto held = co_await gate.lock();
            // The step refers to locals of this coroutine, which stays alive while it polls for
            // the marker to clear.
            BackupStep step = [&, backups](BackupTarget target) -> Task<BackupOutcome> {
                auto pass = co_await gate.lock();
                seen.push_back(co_await backups->running());
                ++steps;
                if (c.throws && target.environment_id == "a") throw std::runtime_error("unexpected");
                co_return BackupOutcome{.record = BackupRecord{.environment_id = target.environment_id}, .stopped = false,
                                        .unstored = std::nullopt};
            };
            std::vector<BackupTarget> due = {{"a", "/a"}, {"b", "/b"}};
            EXPECT_TRUE(co_await backups->start_scheduled(due, step));
            // The marker is set by the time start_scheduled returns, even though the step for "a"
            // cannot yet get past the gate.
            EXPECT_EQ(co_await backups->running(), "a");
            // A second start finds the task at work and starts nothing.
            std::vector<BackupTarget> more = {{"c", "/c"}};
            EXPECT_FALSE(co_await backups->start_scheduled(more, step));
            held.unlock();
            for (int i = 0; i < 500 && (co_await backups->running()); ++i) {
                co_await runtime::sleep_for(std::chrono::milliseconds(10));
            }
            EXPECT_EQ(co_await backups->running(), std::nullopt);
            if (c.throws) {
                // The exception ends the whole task: "b" is not tried, and the marker is cleared
                // all the same.
                EXPECT_EQ(steps.load(), 1);
            } else {
                // The marker was read inside each step, so it has to move on from "a" to "b" with
                // the work.
                EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"a", "b"}));
            }
        }());
    }
}

TEST(BackupRelay, RelayWhoseServerEndedIsStartedAfresh) {
    ScratchDir dir;
    auto backups = Backups::create(settings_in(dir), no_proxy());
    runtime::block_on([&]() -> Task<void> {
        auto first = co_await backups->repository("e1");
        EXPECT_TRUE(first) << first.error().display();
        if (!first) co_return;
        auto same = co_await backups->repository("e2");
        EXPECT_TRUE(first && same);
        // One relay serves every environment: the addresses differ only in the id.
        EXPECT_EQ(first->substr(0, first->size() - 3), same->substr(0, same->size() - 3));
        EXPECT_TRUE(first->starts_with("rest:http://hostd:"));
        EXPECT_TRUE(first->ends_with("/e1/"));

        co_await backups->stop_relay();
        std::optional<std::string> next;
        // After stop_relay the old address may still be handed out for a moment, so the test asks
        // again for up to 200 turns of 10 ms, about 2 seconds, until it changes.
        for (int i = 0; i < 200; ++i) {
            auto repository = co_await backups->repository("e1");
            EXPECT_TRUE(repository);
            if (*repository != *first) {
                next = *repository;
                break;
            }
            co_await runtime::sleep_for(std::chrono::milliseconds(10));
        }
        // A new relay: a new port and a new password.
        EXPECT_TRUE(next);
        if (next) {
            EXPECT_TRUE(next->ends_with("/e1/"));
        }
    }());
}

}  // namespace
}  // namespace morvane::host_core::backup
