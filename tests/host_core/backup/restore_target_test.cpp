// The target of a restore: which directories it may be, what is created and removed
// again, and how restored files join what a target already holds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/restore.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

constexpr uid_t NOBODY = 65534;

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
    struct Case {
        const char* name;
        fs::path target;
    };
    const std::vector<Case> cases = {
        {"the data directory", m.data},
        {"a directory holding the data directory", m.dir.path()},
        {"a directory in the data directory", m.data / "restored"},
        {"an environment's directory", m.data / "env-1"},
        {"an environment's .ai directory", m.live1},
        {"another environment's .ai directory, kept outside", m.live2},
        {"a directory holding it", m.dir / "elsewhere"},
        {"a directory inside it", m.live2 / "restored"},
        {"a directory inside it through a linked parent", m.dir / "linked-env" / "ai" / "restored"},
        {"a link to it", m.dir / "linked-env"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = RestoreTarget::open(c.target, m.data);
        ASSERT_FALSE(target);
        EXPECT_EQ(target.error().display(), refusal());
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
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string outcome;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            outcome = std::string("skip: ") + std::strerror(errno);
        } else if (::mount((d.dir / "other").c_str(), (d.to / "a").c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                   ::mount((d.dir / "other" / "file").c_str(), (d.to / "f").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            outcome = std::string("mount: ") + std::strerror(errno);
        } else {
            d.open();
            auto moved = move_entries(d.f, d.t);
            outcome = moved ? std::string("moved") : moved.error().display();
        }
        (void)!::write(report[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string outcome;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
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
