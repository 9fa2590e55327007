// Lock files in a directory that another local user (uid 65534) can write: one holder at a
// time, a lock that ends with its holder however that ends, and nothing planted at the
// lock's name is followed, waited on or taken for the lock.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "host_core/config_env.hpp"
#include "host_core/files/lock_file.hpp"
#include "host_core/support/as_user.hpp"
#include "host_core/support/owners.hpp"
#include "support/ends_with_test.hpp"
#include "support/planter.hpp"

namespace morvane::host_core::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::testing::ScratchDir;
using config::testing::write_file;

using morvane::test::NOBODY;

TEST(LockFiles, ExclusiveLockHasOneHolderAtATimeAndEndsWithItsDescriptor) {
    ScratchDir dir;
    const fs::path path = dir.path() / "backups.json.lock";
    auto first = lock_exclusive(path, 2s);
    ASSERT_TRUE(first) << first.error().display();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A second descriptor (as another process has) waits, then gives up.
    const auto started = std::chrono::steady_clock::now();
    auto refused = lock_exclusive(path, 1s);
    ASSERT_FALSE(refused);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(refused.error().display(), "lock " + path.string() + " (held by another process for 1 seconds)");

    // One that waits while the holder lets go gets it.
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        first->reset();
    });
    auto second = lock_exclusive(path, 30s);
    release.join();
    EXPECT_TRUE(second) << second.error().display();
}

// Takes the lock of this process in a child, which holds it until killed.
pid_t child_holding(const fs::path& path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t test = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        morvane::test::end_with_test(test);
        ::close(ready[0]);
        auto lock = lock_for_process(path);
        const char taken = lock && std::holds_alternative<runtime::Fd>(*lock) ? 'y' : 'n';
        (void)::write(ready[1], &taken, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char taken = 'n';
    (void)::read(ready[0], &taken, 1);
    ::close(ready[0]);
    if (taken != 'y') {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

TEST(LockFiles, ProcessLockNamesItsHolderAndEndsWhenTheHolderIsKilled) {
    ScratchDir dir;
    const fs::path path = dir.path() / "config.toml.lock";
    const pid_t holder = child_holding(path);
    ASSERT_GT(holder, 0);

    auto refused = lock_for_process(path);
    ASSERT_TRUE(refused) << refused.error().display();
    ASSERT_TRUE(std::holds_alternative<LockHolder>(*refused));
    EXPECT_EQ(std::get<LockHolder>(*refused).pid, holder);

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    auto taken = lock_for_process(path);
    ASSERT_TRUE(taken) << taken.error().display();
    EXPECT_TRUE(std::holds_alternative<runtime::Fd>(*taken));
}

TEST(LockFiles, OnlyARegularFileAtTheNameIsTakenForTheLock) {
    using Lock = std::function<Status(const fs::path&)>;
    const struct {
        const char* name;
        Lock lock;
    } locks[] = {
        {"exclusive lock",
         [](const fs::path& p) -> Status {
             auto held = lock_exclusive(p, 1s);
             if (!held) return std::unexpected(held.error());
             return {};
         }},
        {"process lock",
         [](const fs::path& p) -> Status {
             auto held = lock_for_process(p);
             if (!held) return std::unexpected(held.error());
             return {};
         }},
    };
    const auto theirs = [](const fs::path& at) { ASSERT_EQ(::lchown(at.c_str(), NOBODY, NOBODY), 0); };
    const struct {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> make;
        std::string cause;
        bool left_aside = false;  // in part, deeper than the removal goes
    } plants[] = {
        {"a link to another file",
         [&](const fs::path& at, const fs::path& elsewhere) { fs::create_symlink(elsewhere, at); theirs(at); },
         "a symbolic link"},
        {"a link to where a file could be made",
         [&](const fs::path& at, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere.string() + ".new", at);
             theirs(at);
         },
         "a symbolic link"},
        {"a FIFO nobody opens",
         [&](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); theirs(at); },
         "not a regular file"},
        {"a directory", [&](const fs::path& at, const fs::path&) { fs::create_directory(at); theirs(at); },
         "Is a directory"},
        {"a directory 20 levels deep",
         [&](const fs::path& at, const fs::path&) {
             fs::path deepest = at;
             for (int level = 1; level < 20; ++level) deepest /= "d";
             fs::create_directories(deepest);
             theirs(at);
         },
         "Is a directory", true},
        {"a file of another user everyone may write",
         [&](const fs::path& at, const fs::path&) {
             write_file(at, "");
             ::chmod(at.c_str(), 0666);
             theirs(at);
         },
         "owned by uid 65534"},
        {"a lock file of this user that others may open",
         [&](const fs::path& at, const fs::path&) {
             write_file(at, "");
             ::chmod(at.c_str(), 0644);
         },
         "open to group or others (mode 0644)"},
    };
    for (const auto& lock : locks) {
        for (const auto& plant : plants) {
            // In a directory others may add names to, what is there is refused. In one
            // closed to them (a lock directory, planted in while it was open), it is
            // removed, never followed, and the lock file made afresh; a descriptor opened
            // before refers to the removed file.
            for (const bool closed : {false, true}) {
                SCOPED_TRACE(std::string(lock.name) + ", " + plant.what + (closed ? ", closed" : ", shared"));
                ScratchDir home, dir;
                ::chmod(dir.path().c_str(), closed ? 0700 : 01777);
                const fs::path elsewhere = home.path() / "victim";
                write_file(elsewhere, "kept");
                const fs::path at = dir.path() / "state.lock";
                plant.make(at, elsewhere);
                if (fs::is_directory(fs::symlink_status(at))) {
                    write_file(at / "inside", "");
                    fs::create_symlink(elsewhere, at / "link");
                }
                runtime::Fd earlier(::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));

                const auto started = std::chrono::steady_clock::now();
                const auto locked = lock.lock(at);
                EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "waited on what was planted";
                EXPECT_EQ(config::testing::read_file(elsewhere), "kept");
                EXPECT_FALSE(fs::exists(elsewhere.string() + ".new"));
                if (!closed) {
                    ASSERT_FALSE(locked);
                    EXPECT_EQ(locked.error().display(), "lock " + at.string() + " (" + plant.cause + ")");
                    continue;
                }
                ASSERT_TRUE(locked) << locked.error().display();
                struct stat st {};
                ASSERT_EQ(::lstat(at.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_uid, ::geteuid());
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                if (earlier) {
                    const ino_t lock_file = st.st_ino;
                    ASSERT_EQ(::fstat(earlier.get(), &st), 0);
                    if (plant.left_aside) {
                        EXPECT_NE(st.st_ino, lock_file) << "the descriptor opened before names the lock file";
                    } else {
                        EXPECT_EQ(st.st_nlink, 0u) << "the descriptor opened before still names the lock file";
                    }
                }
                // What the removal could not reach stays out of the way, under a name of its own.
                std::vector<std::string> left;
                for (const auto& entry : fs::directory_iterator(dir.path())) {
                    const std::string name = entry.path().filename();
                    if (name != "state.lock") left.push_back(name.starts_with("state.lock.untrusted-") ? "aside" : name);
                }
                EXPECT_EQ(left, plant.left_aside ? std::vector<std::string>{"aside"} : std::vector<std::string>{});
            }
        }
    }
}

// Another user (uid 65534) makes the lock files first, open to everyone, and holds them
// the way the daemon's processes would: neither lock waits for them or names their
// process; both are refused at once, naming the file and its owner, and leave it alone.
TEST(LockFiles, LockFilesAnotherUserPlantedAndHoldsAreRefusedAtOnce) {
    ScratchDir shared;
    ::chmod(shared.path().c_str(), 01777);
    const fs::path exclusive = shared.path() / "backups.json.lock";
    const fs::path process = shared.path() / "config.toml.lock";
    test::Planter planter(shared.path(), {{"backups.json.lock", "", true}, {"config.toml.lock", "", true}});
    ASSERT_TRUE(planter.planted()) << "uid 65534 could not plant and hold the lock files";

    const auto started = std::chrono::steady_clock::now();
    const auto waited = lock_exclusive(exclusive, 5s);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().display(), "lock " + exclusive.string() + " (owned by uid 65534)");
    const auto taken = lock_for_process(process);
    ASSERT_FALSE(taken) << "refused as held by process " << std::get<LockHolder>(*taken).pid;
    EXPECT_EQ(taken.error().display(), "lock " + process.string() + " (owned by uid 65534)");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    for (const auto& planted : {exclusive, process}) {
        struct stat st {};
        ASSERT_EQ(::stat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, NOBODY);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
    }
}

// Two processes reach for the same two lock files at the same moment, each naming them in
// its own order: in every round exactly one of them gets both, and the other names it.
TEST(LockFiles, OfTwoProcessesTakingTheSameFilesTogetherOneGetsThemAll) {
    ScratchDir dir;
    const fs::path a = dir.path() / "a.lock";
    const fs::path b = dir.path() / "b.lock";
    constexpr int ROUNDS = 25;
    int both_taken = 0, both_refused = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        int go[2], report[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(report), 0);
        pid_t children[2] = {-1, -1};
        const pid_t test = ::getpid();
        for (int c = 0; c < 2; ++c) {
            children[c] = ::fork();
            if (children[c] == 0) {
                morvane::test::end_with_test(test);
                ::close(go[1]);
                ::close(report[0]);
                std::vector<LockTarget> targets;
                for (const auto& path : c == 0 ? std::vector<fs::path>{a, b} : std::vector<fs::path>{b, a}) {
                    auto fd = open_lock_file(path);
                    if (!fd) ::_exit(3);
                    targets.push_back({std::move(*fd), path});
                }
                char start = 0;
                (void)::read(go[0], &start, 1);
                auto locked = lock_all_for_process(targets);
                // 't' taken; 'r' and the holder's position in this child's order when refused.
                char line[2] = {'e', 0};
                if (locked && !*locked) line[0] = 't';
                if (locked && *locked) line[0] = 'r', line[1] = static_cast<char>((*locked)->index);
                (void)::write(report[1], line, 2);
                for (;;) ::pause();
            }
        }
        ::close(go[0]);
        ::close(report[1]);
        ::close(go[1]);  // both start now
        int taken = 0, refused = 0;
        for (int c = 0; c < 2; ++c) {
            char line[2] = {0, 0};
            ASSERT_EQ(::read(report[0], line, 2), 2);
            if (line[0] == 't') ++taken;
            if (line[0] == 'r') {
                ++refused;
                EXPECT_EQ(line[1], 0) << "the refused process names the first file it asked for";
            }
        }
        ::close(report[0]);
        for (pid_t child : children) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        both_taken += taken == 2;
        both_refused += refused == 2;
        EXPECT_EQ(taken, 1) << "round " << round;
        EXPECT_EQ(refused, 1) << "round " << round;
    }
    EXPECT_EQ(both_taken, 0);
    EXPECT_EQ(both_refused, 0);
}

TEST(LockFiles, AnotherUserCannotOpenTheLockFileToHoldIt) {
    ScratchDir dir;
    ::chmod(dir.path().c_str(), 01777);
    const fs::path path = dir.path() / "backups.json.lock";
    ASSERT_TRUE(lock_exclusive(path, 1s));
    const bool refused = test::holds_as(NOBODY, [&] {
        for (const int flags : {O_RDONLY, O_RDWR}) {
            const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
            if (fd >= 0 || errno != EACCES) return false;
        }
        return true;
    });
    EXPECT_TRUE(refused) << "uid 65534 could open the lock file (or could not become uid 65534)";
}

}  // namespace
}  // namespace morvane::host_core::files
