// The target of a restore: which directories it may be, what is created and removed
// again, and how restored files join what a target already holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <thread>
#include <map>

#include <fmt/format.h>

#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/restore.hpp"
#include "host_core/support/deep_tree.hpp"
#include "host_core/support/in_child.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
namespace deep = ::morvane::test;

using morvane::test::NOBODY;

std::string refusal() { return std::string(LIVE_DIRECTORY_REFUSAL); }

// A data directory with two environments, one of them kept outside and linked in.
struct Machine {
    ScratchDir dir;
    fs::path data = dir / "data";
    fs::path live1 = data / "env-1" / "ai";
    fs::path live2 = dir / "elsewhere" / "env-2" / "ai";

    Machine() {
        test::write_file(live1 / "notes.md", "live\n");
        test::write_file(live2 / "notes.md", "live too\n");
        fs::create_directory_symlink(dir / "elsewhere" / "env-2", data / "env-2");
        fs::create_directories(data / "env-3");  // an environment without its .ai directory yet
    }
};

TEST(RestoreTarget, RefusesEveryLiveDirectoryWhateverLeadsToIt) {
    Machine m;
    fs::create_directory_symlink(m.data / "env-1", m.dir / "linked-env");
    // The refusal names the target (a missing one by the directory it would lie in) and
    // the live directory it touches: an environment's .ai directory, named as the data
    // directory leads to it, before the data directory that holds it.
    const fs::path env2 = m.data / "env-2" / "ai";
    struct Case {
        const char* name;
        fs::path target;
        fs::path shown;
        fs::path live;
    };
    const std::vector<Case> cases = {
        {"the data directory", m.data, m.data, m.live1},
        {"a directory holding the data directory", m.dir.path(), m.dir.path(), m.live1},
        {"a directory in the data directory", m.data / "restored", m.data, m.data},
        {"an environment's directory", m.data / "env-1", m.data / "env-1", m.live1},
        {"an environment's .ai directory", m.live1, m.live1, m.live1},
        {"another environment's .ai directory, kept outside", m.live2, m.live2, env2},
        {"a directory holding it", m.dir / "elsewhere", m.dir / "elsewhere", env2},
        {"a directory inside it", m.live2 / "restored", m.live2, env2},
        {"a directory inside it through a linked parent", m.dir / "linked-env" / "ai" / "restored",
         m.dir / "linked-env" / "ai", m.live1},
        {"a link to it", m.dir / "linked-env", m.dir / "linked-env", m.live1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = RestoreTarget::open(c.target, m.data);
        ASSERT_FALSE(target);
        EXPECT_EQ(target.error().display(), refusal() + " (" + c.shown.string() +
                                                " is, holds or lies inside the live directory " + c.live.string() + ")");
    }
    EXPECT_FALSE(fs::exists(m.data / "restored"));
    EXPECT_FALSE(fs::exists(m.live2 / "restored"));
    EXPECT_FALSE(fs::exists(m.live1 / "restored"));
}

TEST(RestoreTarget, OpensOrCreatesADirectoryOnlyThisUserCanWrite) {
    Machine m;
    const fs::path ours = m.dir / "ours";
    fs::create_directories(ours / "inside");
    fs::permissions(ours, fs::perms(0755));
    const fs::path theirs = m.dir / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), NOBODY, NOBODY), 0);
    const fs::path shared = m.dir / "shared";
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms(01777));
    fs::create_directory_symlink(ours, m.dir / "link-to-ours");
    test::write_file(m.dir / "file", "x");

    struct Case {
        const char* name;
        fs::path target;
        std::string error;  // empty: opened
        bool created = false;
    };
    const std::vector<Case> cases = {
        {"a directory of ours", ours, ""},
        {"with a trailing separator", ours.string() + "/", ""},
        {"ending in ..", ours / "inside" / "..", ""},
        {"a missing directory", m.dir / "new", "", true},
        {"a missing directory in a shared one", shared / "out", "", true},
        {"a link at the end", m.dir / "link-to-ours",
         "restore target " + (m.dir / "link-to-ours").string() + " is a symbolic link"},
        {"a file", m.dir / "file", "restore target " + (m.dir / "file").string() + " is not a directory"},
        {"another user's directory", theirs, "restore target " + theirs.string() + " can be written by another user"},
        {"a directory everyone may write into", shared,
         "restore target " + shared.string() + " can be written by another user"},
        {"in a missing directory", m.dir / "missing" / "out", "open " + (m.dir / "missing").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = RestoreTarget::open(c.target, m.data);
        if (!c.error.empty()) {
            ASSERT_FALSE(target);
            EXPECT_TRUE(target.error().display().starts_with(c.error)) << target.error().display();
            continue;
        }
        ASSERT_TRUE(target) << target.error().display();
        EXPECT_EQ(target->path(), c.target);
        struct stat opened {}, named {};
        ASSERT_EQ(::fstat(target->fd(), &opened), 0);
        ASSERT_EQ(::stat(c.target.c_str(), &named), 0);
        EXPECT_EQ(opened.st_ino, named.st_ino);
        if (c.created) {
            EXPECT_EQ(opened.st_mode & 07777, 0700u);
        }
    }
    EXPECT_EQ(::access((m.dir / "link-to-ours").c_str(), F_OK), 0) << "the link stays as it was";
}

TEST(RestoreTarget, AFailedRestoreRemovesOnlyAnEmptyDirectoryItCreated) {
    Machine m;
    struct Case {
        const char* name;
        bool exists_before;
        std::function<void(const fs::path&)> meanwhile;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"created and left empty", false, [](const fs::path&) {}, true},
        {"there before", true, [](const fs::path&) {}, false},
        {"created and written into", false, [](const fs::path& p) { test::write_file(p / "partial", "x"); }, false},
        {"created, then moved away and replaced",
         false,
         [](const fs::path& p) {
             fs::rename(p, p.string() + ".moved");
             fs::create_directory(p);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = m.dir / (std::string("target-") + std::to_string(&c - cases.data()));
        if (c.exists_before) fs::create_directory(path);
        auto target = RestoreTarget::open(path, m.data);
        ASSERT_TRUE(target) << target.error().display();
        c.meanwhile(path);
        target->remove_if_unused();
        EXPECT_EQ(fs::exists(path), !c.removed);
    }
}

// A tree as a map from relative path to what is there: "dir", "-> target" or the content.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto rel = it->path().lexically_relative(root).string();
        if (it->is_symlink()) {
            out[rel] = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            out[rel] = "dir";
        } else {
            out[rel] = test::read_file(it->path());
        }
    }
    return out;
}

TEST(RestoreFiles, RestoredEntriesJoinWhatTheTargetHolds) {
    ScratchDir dir;
    const fs::path from = dir / "from", to = dir / "to";
    test::write_file(from / "notes.md", "restored\n");
    test::write_file(from / "state" / "session.json", "{}");
    test::write_file(from / "state" / "deep" / "x", "x");
    fs::create_symlink("notes.md", from / "link");
    fs::create_directories(from / "empty");
    fs::permissions(from / "state", fs::perms(0750));
    test::write_file(to / "notes.md", "old\n");
    test::write_file(to / "state" / "old.json", "[]");
    test::write_file(to / "kept", "kept");
    test::write_file(to / "link", "a file where the snapshot has a link");

    const int f = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int t = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto moved = move_entries(f, t);
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(tree(to), (std::map<std::string, std::string>{
                            {"empty", "dir"},
                            {"kept", "kept"},
                            {"link", "-> notes.md"},
                            {"notes.md", "restored\n"},
                            {"state", "dir"},
                            {"state/deep", "dir"},
                            {"state/deep/x", "x"},
                            {"state/old.json", "[]"},
                            {"state/session.json", "{}"},
                        }));
    EXPECT_TRUE(tree(from).empty());
    EXPECT_EQ(fs::status(to / "state").permissions(), fs::perms(0750));

    // A directory cannot take the place of a file, nor a file of a directory.
    test::write_file(from / "kept" / "inner", "x");
    auto clash = move_entries(f, t);
    ::close(f);
    ::close(t);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().display(), R"(restore: nothing was moved; a directory and a file have the same name at "kept")");
    EXPECT_EQ(test::read_file(to / "kept"), "kept");
}

// The opened pair of directories move_entries works on.
struct MoveDirs {
    explicit MoveDirs(const fs::path& base = fs::temp_directory_path()) : dir(base) {}

    ScratchDir dir;
    fs::path from = dir / "from", to = dir / "to";
    int f = -1, t = -1;

    void open() {
        f = ::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        t = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(f, 0);
        ASSERT_GE(t, 0);
    }
    ~MoveDirs() {
        if (f >= 0) ::close(f);
        if (t >= 0) ::close(t);
    }
};

TEST(RestoreFiles, EveryClashIsNamedBeforeAnythingMoves) {
    MoveDirs d;
    // The snapshot: a hidden file, a read-only directory, notes, and two directories that
    // the target holds as a file and as a link to /etc.
    test::write_file(d.from / ".hidden", "restored\n");
    test::write_file(d.from / "ro" / "inside", "restored\n");
    fs::permissions(d.from / "ro", fs::perms(0555));
    test::write_file(d.from / "notes.md", "restored\n");
    test::write_file(d.from / "dir with space" / "a", "restored\n");
    test::write_file(d.from / "priv" / "key", "restored\n");
    test::write_file(d.from / "state" / "inner" / "x", "restored\n");
    test::write_file(d.to / "notes.md", "mine\n");
    test::write_file(d.to / "dir with space", "a file\n");
    fs::create_directory_symlink("/etc", d.to / "priv");
    test::write_file(d.to / "state" / "inner", "a file deeper down\n");
    const auto before = tree(d.to);
    const auto staged = tree(d.from);
    d.open();

    auto moved = move_entries(d.f, d.t);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(), "restore: nothing was moved; a directory and a file have the same name at "
                                       R"("dir with space", "priv", "state/inner")");
    EXPECT_EQ(tree(d.to), before);
    EXPECT_EQ(tree(d.from), staged);
    EXPECT_FALSE(fs::exists("/etc/key"));
}

TEST(RestoreFiles, AMountInTheTargetIsFoundBeforeAnythingMoves) {
    MoveDirs d;
    test::write_file(d.from / "a" / "x", "restored\n");
    test::write_file(d.from / "b", "restored\n");
    test::write_file(d.from / "f", "restored\n");
    test::write_file(d.to / "f", "mine\n");
    fs::create_directories(d.to / "a");
    test::write_file(d.dir / "other" / "file", "elsewhere\n");
    // Mounts in a private namespace of a child of its own, which opens the directories
    // there and reports the outcome.
    const std::string outcome = ::morvane::test::in_child([&]() -> std::string {
        if (auto why = ::morvane::test::private_mounts(); !why.empty()) return "skip: " + why;
        if (::mount((d.dir / "other").c_str(), (d.to / "a").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount((d.dir / "other" / "file").c_str(), (d.to / "f").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return std::string("mount: ") + std::strerror(errno);
        }
        d.open();
        auto moved = move_entries(d.f, d.t);
        return moved ? std::string("moved") : moved.error().display();
    });
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << "no private mount namespace here: " << outcome;
    EXPECT_EQ(outcome, R"(restore: nothing was moved; another file system is mounted at "a", "f")");
    EXPECT_FALSE(fs::exists(d.to / "b"));
    EXPECT_EQ(test::read_file(d.to / "f"), "mine\n");
    EXPECT_EQ(test::read_file(d.dir / "other" / "file"), "elsewhere\n");
}

TEST(RestoreFiles, AFailureDuringTheMovesNamesWhatWasMoved) {
    MoveDirs d;
    test::write_file(d.from / ".hidden", "restored\n");
    test::write_file(d.from / "notes.md", "restored\n");
    test::write_file(d.from / "ro" / "inside", "restored\n");
    test::write_file(d.from / "zz-locked", "restored\n");
    test::write_file(d.to / "notes.md", "mine\n");
    test::write_file(d.to / "zz-locked", "mine\n");
    // An immutable file cannot be replaced, even by root, and nothing tells beforehand.
    const int locked = ::open((d.to / "zz-locked").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(locked, 0);
    int flags = 0;
    const bool immutable = ::ioctl(locked, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_IMMUTABLE_FL, ::ioctl(locked, FS_IOC_SETFLAGS, &flags) == 0);
    struct Unlock {
        int fd;
        ~Unlock() {
            int flags = 0;
            if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fd);
        }
    } unlock{locked};
    if (!immutable) GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);
    d.open();

    auto moved = move_entries(d.f, d.t);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().display(),
              R"(restore stopped after moving ".hidden", "notes.md", "ro" (restore zz-locked (Operation not permitted)))");
    EXPECT_EQ(test::read_file(d.to / "notes.md"), "restored\n");
    EXPECT_EQ(test::read_file(d.to / "zz-locked"), "mine\n");
}

// Runs `work` in a child process that can open only a few descriptors beyond those it
// starts with (numbered above the highest open one), and gives the text it returns.
std::string with_few_descriptors(const std::function<std::string()>& work) {
    constexpr rlim_t SPARE = 8;
    return ::morvane::test::in_child([&] {
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        int highest = 0;
        for (int fd = 0; fd < static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20)); ++fd) {
            if (::fcntl(fd, F_GETFD) != -1) highest = fd;
        }
        limit.rlim_cur = static_cast<rlim_t>(highest) + 1 + SPARE;
        return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? work() : std::string("setrlimit: ") + std::strerror(errno);
    });
}

// Far deeper than restic restores, and than any path a system call takes.
constexpr std::size_t DEEP = 5'000;

// "d/d/.../d" with `depth` parts, then `end`.
std::string deep_path(std::size_t depth, const std::string& end) {
    std::string path;
    for (std::size_t i = 0; i < depth; ++i) path += "d/";
    return path + end;
}

TEST(RestoreFiles, ATreeOfAnyDepthIsCheckedAndMergedWithAFewDescriptors) {
    struct Case {
        const char* name;
        std::size_t restored_depth;
        std::map<std::string, std::string> restored_end;
        std::map<std::string, std::string> target_end;
        std::string outcome;
        deep::Chain restored_after, target_after;
    };
    const std::vector<Case> cases = {
        {"every level merges", DEEP, {{"new", "restored\n"}}, {{"kept", "mine\n"}, {"new", "old\n"}}, "moved",
         deep::Chain{}, deep::Chain{DEEP, {{"kept", "mine\n"}, {"new", "restored\n"}}}},
        // The snapshot's deepest directory is a file in the target.
        {"a clash at the far end", DEEP + 1, {{"new", "restored\n"}}, {{"d", "a file\n"}},
         "restore: nothing was moved; a directory and a file have the same name at \"" + deep_path(DEEP, "d") + "\"",
         deep::Chain{DEEP + 1, {{"new", "restored\n"}}}, deep::Chain{DEEP, {{"d", "a file\n"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MoveDirs d(deep::deep_tree_base());
        deep::make_chain(d.from, c.restored_depth, c.restored_end);
        deep::make_chain(d.to, DEEP, c.target_end);
        d.open();
        const auto outcome = with_few_descriptors([&] {
            auto moved = move_entries(d.f, d.t);
            return moved ? std::string("moved") : moved.error().display();
        });
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(deep::read_chain(d.from), c.restored_after);
        EXPECT_EQ(deep::read_chain(d.to), c.target_after);
        deep::remove_chain(d.from);
        deep::remove_chain(d.to);
    }
}

// The names in `dir` and its mode.
std::pair<std::set<std::string>, fs::perms> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return {names, fs::symlink_status(dir).permissions()};
}

TEST(RestoreFiles, AnotherUserMovingADirectoryOutOfTheTargetMeanwhileDrawsNothingOutWithIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A target holding a directory everyone may write into (as a snapshot may have it),
    // and in it a chain of directories of another user (uid 65534), who keeps exchanging
    // it with a chain of theirs outside the target while restores merge into it.
    constexpr std::size_t DEPTH = 30;
    const ScratchDir dir(deep::deep_tree_base());
    fs::permissions(dir.path(), fs::perms(0755));
    const fs::path target = dir / "target", shared = target / "shared", outside = dir / "outside";
    fs::create_directories(shared);
    fs::permissions(target, fs::perms(0755));
    fs::permissions(shared, fs::perms(0777));
    deep::make_chain(shared, DEPTH, {}, "c");
    deep::make_chain(outside, DEPTH, {}, "c");
    const std::string chown = fmt::format("chown -R {0}:{0} {1}/c {2}", NOBODY, shared.string(), outside.string());
    ASSERT_EQ(std::system(chown.c_str()), 0);
    const auto around_before = listing(dir.path());
    const auto outside_before = listing(outside);

    // The swapper ends with this process, or after two minutes, whichever comes first.
    const std::string test_process = std::to_string(::getpid());
    const pid_t swapper = ::fork();
    if (swapper == 0) {
        ::execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
                "-c", R"(
import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
end = time.monotonic() + 120
while os.getppid() == int(sys.argv[3]) and time.monotonic() < end:
    libc.renameat2(-100, a, -100, b, 2)
)",
                (shared / "c").c_str(), (outside / "c").c_str(), test_process.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(swapper, 0);
    struct StopSwapper {
        pid_t pid;
        ~StopSwapper() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{swapper};

    // Once the swaps have begun.
    struct stat before {}, now {};
    ASSERT_EQ(::stat((shared / "c").c_str(), &before), 0);
    for (int i = 0; i < 1000 && ::stat((shared / "c").c_str(), &now) == 0 && now.st_ino == before.st_ino; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(now.st_ino, before.st_ino) << "the other user never swapped the directories";

    int moved = 0, refused = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        const fs::path staged = dir / "staged";
        deep::make_chain(staged / "shared", DEPTH, {{"restored", "restored\n"}}, "c");
        test::write_file(staged / "shared" / "z-after", "restored\n");
        test::write_file(staged / "z-after", "restored\n");
        fs::permissions(staged / "shared", fs::perms(0777));  // as the target has it
        const int f = ::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int t = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto outcome = move_entries(f, t);
        ::close(f);
        ::close(t);
        if (outcome) {
            ++moved;
        } else {
            ++refused;
            EXPECT_NE(outcome.error().display().find("(moved by another process meanwhile)"), std::string::npos)
                << outcome.error().display();
        }
        auto around = listing(dir.path());
        around.first.erase("staged");
        EXPECT_EQ(around, around_before) << "nothing moved beside the target";
        EXPECT_EQ(listing(outside), outside_before) << "nothing moved into the other user's directory";
        fs::remove_all(staged);
    }
    EXPECT_EQ(test::read_file(shared / "z-after"), "restored\n");
    RecordProperty("rounds_moved", moved);
    RecordProperty("rounds_refused", refused);
    std::cout << moved << " rounds moved everything, " << refused << " were stopped by a directory moved meanwhile\n";
}

TEST(RestoreStaging, ATreeOfAnyDepthLeftInItIsRemovedWithAFewDescriptors) {
    Machine m;
    const ScratchDir scratch(deep::deep_tree_base());
    auto target = RestoreTarget::open(scratch / "target", m.data);
    ASSERT_TRUE(target) << target.error().display();
    auto staging = RestoreStaging::create(*target);
    ASSERT_TRUE(staging) << staging.error().display();
    deep::make_chain(staging->fd(), DEEP, {{"notes.md", "restored\n"}});
    // Modes a snapshot may record, which forbid reading or emptying a directory.
    ASSERT_EQ(::fchmodat(staging->fd(), "d", 0500, 0), 0);
    ASSERT_EQ(::fchmodat(staging->fd(), "d/d/d", 0, 0), 0);

    const auto outcome = with_few_descriptors([&] {
        auto removed = staging->remove();
        return removed ? std::string("removed") : removed.error().display();
    });
    EXPECT_EQ(outcome, "removed");
    EXPECT_TRUE(fs::is_empty(scratch / "target"));
}

TEST(RestoreStaging, WhatCannotBeRemovedIsNamedOnEveryWayOut) {
    Machine m;
    const fs::path target_path = m.dir / "target";
    auto target = RestoreTarget::open(target_path, m.data);
    ASSERT_TRUE(target) << target.error().display();
    struct Case {
        const char* name;
        // Ends the staging directory's life; gives the error reported, if any.
        std::function<std::string(std::optional<RestoreStaging>&)> end;
        std::string before;  // what the error says before the staging directory
    };
    const auto shown = [](const Status& s) { return s ? std::string() : s.error().display(); };
    const std::vector<Case> cases = {
        {"removed after the restore", [&](auto& s) { return shown(s->finish({})); }, ""},
        {"removed after a failed restore",
         [&](auto& s) { return shown(s->finish(schema_error::fail("restic restore exited with 1: boom"))); },
         "restic restore exited with 1: boom; "},
        {"dropped by a restore stopped midway",
         [&](auto& s) {
             s.reset();
             return *target->left_behind();
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<RestoreStaging> staging;
        auto created = RestoreStaging::create(*target);
        ASSERT_TRUE(created) << created.error().display();
        staging.emplace(std::move(*created));
        std::string name;
        for (const auto& entry : fs::directory_iterator(target_path)) name = entry.path().filename().string();
        deep::make_chain(staging->fd(), 2, {{"locked", "restored\n"}, {"other", "restored\n"}});
        // An immutable file cannot be removed, even by root.
        const fs::path locked = target_path / name / "d" / "d" / "locked";
        const int fd = ::open(locked.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                               (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (!immutable) {
            ::close(fd);
            GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);
        }

        const std::string error = c.end(staging);
        EXPECT_EQ(error, c.before + "restore staging directory " + (target_path / name).string() +
                             " is left behind (remove " + locked.string() + " (Operation not permitted))");
        EXPECT_FALSE(fs::exists(target_path / name / "d" / "d" / "other")) << "the rest is removed";
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
        fs::remove_all(target_path / name);
    }
}

TEST(ResticVersion, SubfolderSourcesFromRelease016On) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"restic 0.14.0 compiled with go1.19.8 on linux/amd64\n", false},
        {"restic 0.15.2 compiled with go1.20.3 on linux/amd64\n", false},
        {"restic 0.16.0 compiled with go1.20.6 on linux/amd64\n", true},
        {"restic 0.19.1 compiled with go1.24.4 on darwin/arm64\n", true},
        {"restic 0.17.3-dev (compiled manually) compiled with go1.23 on linux/amd64\n", true},
        {"restic 1.0.0 compiled with go1.30 on linux/amd64\n", true},
        {"restic 0.9.6 compiled with go1.13.4 on linux/amd64\n", false},
        {"", false},
        {"restic version unknown\n", false},
        {"rustic 0.20.0\n", false},
    };
    for (const auto& [text, subfolders] : cases) EXPECT_EQ(restores_subfolders(text), subfolders) << text;
}

}  // namespace
}  // namespace morvane::host_core::backup
