// The builder's directories and files against another local user (uid 65534) who plants
// directories, links, FIFOs and executables where the daemon, possibly root, writes or
// reads.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/staged_hostd.hpp"
#include "host_core/sha256.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/in_child.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

using morvane::test::NOBODY;

// Uses lstat, so for a symbolic link the bits are those of the link itself. The mask 07777 keeps
// setuid, setgid and sticky next to the rwx bits. If lstat fails, the test records a failure and
// carries on with 0 from the zeroed struct.
mode_t permission_bits(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

using morvane::test::give_away;

// What the builder writes in, below the work directory.
const std::vector<fs::path> WORK_DIRS{"builder", "builder/target", "hostd", "hostd/bin", "hostd/bin-build",
                                      "hostd/logs", "hostd/tunnel"};

// Calls ensure_work_dirs three times on one tree: once to make it, then twice to show that an
// existing tree passes unchanged, by its own path and through a link.
TEST(BuilderWorkDirs, MissingDirectoriesAreMadePrivate) {
    TempDir root;
    const fs::path work = root / "a" / "b" / "work";
    ASSERT_TRUE(ensure_work_dirs(BuilderPaths(work))) << "with missing ancestors";
    // The ancestors made on the way, a and a/b, must be 0700 as well, not just the work directory.
    // The comparison is exact, so a mode that merely followed the umask, such as 0755, fails.
    for (const fs::path& dir : {root / "a", root / "a" / "b", work}) EXPECT_EQ(permission_bits(dir), 0700u) << dir;
    for (const auto& below : WORK_DIRS) EXPECT_EQ(permission_bits(work / below), 0700u) << below;

    // An existing tree that is private already is used as it is, even when readable by
    // all, and the work directory itself may be a link to one.
    fs::permissions(work / "hostd", static_cast<fs::perms>(0755));
    fs::create_directory_symlink(work, root / "linked");
    ASSERT_TRUE(ensure_work_dirs(BuilderPaths(work)));
    ASSERT_TRUE(ensure_work_dirs(BuilderPaths(root / "linked")));
    // Mode 0755 gives others no write bit, so it is accepted, and the repeated calls must not
    // tighten it back to 0700.
    EXPECT_EQ(permission_bits(work / "hostd"), 0755u);
}

// Each case starts from a tree that ensure_work_dirs has just made and accepted, spoils one
// directory in it, and expects the second call to refuse with that directory and the reason.
// Existing directories therefore have to be inspected, not only missing ones created.
TEST(BuilderWorkDirs, ADirectoryAnotherUserCouldChangeIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories to another user";
    struct Case {
        const char* what;
        fs::path bad;  // below the work directory
        std::function<void(const fs::path&)> spoil;
        std::string wrong;
    };
    // The modes show which bits count: 0770 fails on the group's write bit alone, and the sticky
    // bit in 1777 does not make up for the write bits beside it.
    const std::vector<Case> cases{
        {"work directory of another user", "", give_away, "owned by uid 65534, not 0"},
        {"work directory writable by all", "",
         [](const fs::path& p) { fs::permissions(p, static_cast<fs::perms>(0777)); },
         "writable by group or others (mode 0777)"},
        {"work directory shared like /tmp", "",
         [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 01777), 0); }, "writable by group or others (mode 1777)"},
        {"hostd/bin of another user", "hostd/bin", give_away, "owned by uid 65534, not 0"},
        {"logs writable by the group", "hostd/logs",
         [](const fs::path& p) { fs::permissions(p, static_cast<fs::perms>(0770)); },
         "writable by group or others (mode 0770)"},
        {"hostd a link to a private directory", "hostd",
         [](const fs::path& p) {
             // The directory moves to a sibling name and keeps its owner and mode, so the link now
             // standing in its place is the one thing wrong. Below the work directory a link is
             // refused, although the work directory itself may be one.
             fs::rename(p, p.parent_path() / "elsewhere");
             fs::create_directory_symlink(p.parent_path() / "elsewhere", p);
         },
         "a symbolic link"},
        {"tunnel a file", "hostd/tunnel",
         [](const fs::path& p) {
             // fs::remove deletes a directory only when it is empty, which tunnel still is right
             // after ensure_work_dirs.
             fs::remove(p);
             testing::write_file(p, "");
         },
         "not a directory"},
    };
    for (const auto& c : cases) {
        TempDir root;
        const BuilderPaths paths(root / "work");
        ASSERT_TRUE(ensure_work_dirs(paths)) << c.what;
        // Joining an empty path would add a trailing slash ("work/"), and the message compared
        // below would no longer match, so the empty case takes work_dir as it is.
        const fs::path bad = c.bad.empty() ? paths.work_dir : paths.work_dir / c.bad;
        c.spoil(bad);
        const auto refused = ensure_work_dirs(paths);
        ASSERT_FALSE(refused) << c.what;
        EXPECT_EQ(refused.error().display(), fmt::format("unsafe builder directory {} ({})", bad.string(), c.wrong))
            << c.what;
    }
}

// Here the fault lies above the work directory or on the links leading to it. Each plant function
// builds a tree and returns the work directory to try, and the refusal must name the directory at
// fault, not the work directory.
TEST(BuilderWorkDirs, EveryDirectoryAboveTheWorkDirectoryIsOutOfOtherUsersReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand directories to another user";
    // An explicit chmod, because the mode of a newly created directory is cut down by the umask.
    // The ASSERT returns from this lambda only, so the caller goes on after a failure.
    const auto mode = [](const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; };
    // A directory of root with `m`, the work directory inside it.
    const auto with_mode = [&](std::string name, mode_t m) {
        // Captures by copy: name and m are parameters of the outer lambda and are gone by the time
        // the case runs, so references to them would dangle.
        return [=](const fs::path& root) {
            fs::create_directory(root / name);
            mode(root / name, m);
            return root / name / "builds";
        };
    };
    struct Case {
        const char* what;
        // Builds the tree under the scratch directory; gives the work directory.
        std::function<fs::path(const fs::path& root)> plant;
        // For example "open (writable by group or others (mode 0777))" is expected as the scratch
        // path, a slash and this text. For these directories the owner reads "owned by uid 65534",
        // without the ", not 0" used for the builder's own.
        std::string refused;  // "{path below the scratch directory} ({what})"; empty: accepted
    };
    const std::vector<Case> cases{
        {"a parent another user made shared first (sticky, but its owner may rename in it)",
         [&](const fs::path& root) {
             fs::create_directory(root / "shared");
             // This directory is both sticky with open write bits and another user's; the expected
             // text names the owner, so ownership is reported ahead of the mode.
             mode(root / "shared", 01777);
             give_away(root / "shared");
             return root / "shared" / "builds";
         },
         "shared (owned by uid 65534)"},
        {"a parent all may write, not sticky", with_mode("open", 0777), "open (writable by group or others (mode 0777))"},
        {"a parent its group may write", with_mode("team", 0770), "team (writable by group or others (mode 0770))"},
        {"a link on the way that another user owns in a sticky directory",
         [&](const fs::path& root) {
             fs::create_directories(root / "tmp");
             fs::create_directories(root / "private");
             mode(root / "tmp", 01777);
             fs::create_directory_symlink(root / "private", root / "tmp" / "link");
             // The refusal expected is for tmp, the directory that holds the link, and not for the
             // link or for private behind it.
             give_away(root / "tmp" / "link");
             return root / "tmp" / "link" / "builds";
         },
         "tmp (writable by group or others (mode 1777))"},
        {"a link of ours that leads into another user's directory",
         [&](const fs::path& root) {
             // The link leads to x, yet the refusal names its parent theirs: the directories above
             // a link's target count as much as those on the path as written.
             fs::create_directories(root / "theirs" / "x");
             give_away(root / "theirs");
             fs::create_directory_symlink(root / "theirs" / "x", root / "link");
             return root / "link" / "builds";
         },
         "theirs (owned by uid 65534)"},
        {"a work directory that is itself a link into another user's directory",
         [&](const fs::path& root) {
             fs::create_directories(root / "theirs" / "builds");
             give_away(root / "theirs");
             // A relative target is resolved from the directory holding the link, so work leads to
             // theirs/builds under the scratch directory.
             fs::create_directory_symlink(std::filesystem::path("theirs") / "builds", root / "work");
             return root / "work";
         },
         "theirs (owned by uid 65534)"},
        // Others may add names there that git, cargo and rustup would read as settings.
        {"a sticky directory of root, as /tmp is", with_mode("tmp", 01777), "tmp (writable by group or others (mode 1777))"},
        {"a private directory of root", [](const fs::path& root) { return root / "builds"; }, ""},
        {"relative links and \"..\" between private directories",
         [&](const fs::path& root) {
             fs::create_directories(root / "a");
             fs::create_directories(root / "b" / "c");
             mode(root / "b", 0755);
             // Traced: a/up leads to a/../b/c/.., which is b; the rest, ./c/../builds, then ends
             // at b/builds. Mode 0755 on b passes, as others may read it but not write.
             fs::create_directory_symlink("../b/c/..", root / "a" / "up");
             return root / "a" / "up" / "." / "c" / ".." / "builds";
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir root;
        const fs::path work = c.plant(root.path());
        const auto made = ensure_work_dirs(BuilderPaths(work));
        if (c.refused.empty()) {
            ASSERT_TRUE(made) << made.error().display();
            EXPECT_TRUE(fs::is_directory(work / "hostd" / "bin"));
            continue;
        }
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().display(), fmt::format("unsafe builder directory {}/{}", root.path().string(), c.refused));
        // The check has to come before any creation: a refused call must not leave part of the
        // tree in a place it has just rejected.
        EXPECT_FALSE(fs::exists(work / "hostd")) << "nothing is made there";
    }
}

TEST(BuilderFiles, AFileIsCreatedAfreshWhereALeftoverLinkPointedElsewhere) {
    TempDir dir;
    testing::write_file(dir / "victim", "keep me");
    fs::create_symlink(dir / "victim", dir / "file.new");
    // The leftover link must be replaced, not followed. Opening through it would put "new" into
    // victim, which the next checks rule out.
    auto file = create_fresh(dir / "file.new", 0600);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ(::write(file->get(), "new", 3), 3);
    EXPECT_EQ(testing::read_file(dir / "victim"), "keep me");
    // symlink_status looks at the name itself; fs::is_regular_file on the path would follow a link
    // and pass even if the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "file.new")));
    EXPECT_EQ(permission_bits(dir / "file.new"), 0600u);
}

TEST(BuilderFiles, ACopyThatFillsTheDiskLeavesNoPartialFile) {
    TempDir dir;
    // 512 KiB into a file system of 256 KiB, so the copy runs out of space after part of it could
    // have been written.
    testing::write_file(dir / "built", std::string(512 * 1024, 'b'));
    fs::create_directory(dir / "small");
    const std::string outcome = test::on_small_tmpfs(dir / "small", 256 * 1024, [&]() -> std::string {
        auto copied = copy_fresh(dir / "built", dir / "small" / "morvane-hostd.new", "stage built morvane-hostd");
        // Looked up inside the callback, directly after the copy. Both findings go back as one
        // string, so the comparison outside covers the error and the clean-up together.
        const bool empty = fs::is_empty(dir / "small");
        return fmt::format("{} | {}", copied ? "copied" : copied.error().display(), empty ? "nothing left" : "a file left");
    });
    if (outcome.starts_with("skip: ")) GTEST_SKIP() << outcome;
    EXPECT_EQ(outcome, "stage built morvane-hostd (No space left on device) | nothing left");
}

TEST(BuilderFiles, ALogIsNeverOpenedThroughALinkAFifoOrAnotherUsersFile) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& log, const fs::path& victim)> plant;
        std::string wrong;  // empty: the system's own error text
    };
    // The first two reasons are the system's texts for ELOOP and ENXIO. ENXIO is what a
    // non-blocking open for writing gives on a FIFO without a reader; a blocking open would wait
    // there for one. The last two reasons come from checks of owner and mode.
    const std::vector<Case> cases{
        {"a link to another file", [](const fs::path& log, const fs::path& victim) { fs::create_symlink(victim, log); },
         "Too many levels of symbolic links"},
        {"a FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
         "No such device or address"},
        {"another user's file",
         [](const fs::path& log, const fs::path&) {
             testing::write_file(log, "");
             give_away(log);
         },
         "owned by uid 65534, not 0"},
        {"a file all may write",
         [](const fs::path& log, const fs::path&) {
             testing::write_file(log, "");
             fs::permissions(log, static_cast<fs::perms>(0666));
         },
         "writable by group or others (mode 0666)"},
    };
    for (const auto& c : cases) {
        // Only the case that changes a file's owner needs root; the others run for any user.
        if (::geteuid() != 0 && c.wrong.starts_with("owned")) continue;
        TempDir dir;
        const fs::path log = dir / "logs" / "tunnel.log";
        fs::create_directories(log.parent_path());
        testing::write_file(dir / "victim", "keep me");
        c.plant(log, dir / "victim");
        const auto opened = open_log(log);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().display(), fmt::format("open {} ({})", log.string(), c.wrong)) << c.what;
        // Matters most for the link case, where opening the log with truncation or appending to it
        // would reach victim.
        EXPECT_EQ(testing::read_file(dir / "victim"), "keep me") << c.what;
    }
}

// Each case stages a build properly, spoils one thing, then opens it. Being handed out takes the
// staged file, its digest record and the bin directory all in order.
TEST(StagedHostd, OnlyThisBuildersOwnStagedBuildIsHandedOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    const std::string build = "daemon build 7";
    struct Case {
        const char* what;
        std::function<void(const BuilderPaths&)> spoil;
        // An empty std::function tests as false, which is how the loop tells the accepted case
        // from the refused ones.
        std::function<std::string(const BuilderPaths&)> error;  // nullptr: handed out
    };
    const auto untrusted = [](const BuilderPaths& p, std::string_view wrong) {
        return fmt::format("untrusted staged morvane-hostd {} ({})", p.staged_hostd().string(), wrong);
    };
    // Mode 0757 gives the group no write bit, so that case shows that write access for others
    // alone is enough to refuse.
    const std::vector<Case> cases{
        {"as staged", [](const BuilderPaths&) {}, nullptr},
        {"placed there by hand",
         [](const BuilderPaths& p) { fs::remove(p.staged_hostd_digest()); },
         [&](const BuilderPaths& p) { return untrusted(p, "no record that this daemon's build staged it"); }},
        {"another user's file", [](const BuilderPaths& p) { give_away(p.staged_hostd()); },
         [&](const BuilderPaths& p) { return untrusted(p, "owned by uid 65534, not 0"); }},
        {"writable by all",
         [](const BuilderPaths& p) { fs::permissions(p.staged_hostd(), static_cast<fs::perms>(0757)); },
         [&](const BuilderPaths& p) { return untrusted(p, "writable by group or others (mode 0757)"); }},
        {"a link to a staged build elsewhere",
         [](const BuilderPaths& p) {
             // The bytes still match the recorded digest after the move, so the refusal rests on
             // the link alone.
             fs::rename(p.staged_hostd(), p.work_dir / "elsewhere");
             fs::create_symlink(p.work_dir / "elsewhere", p.staged_hostd());
         },
         [&](const BuilderPaths& p) { return untrusted(p, "a symbolic link"); }},
        {"a FIFO",
         [](const BuilderPaths& p) {
             fs::remove(p.staged_hostd());
             ASSERT_EQ(::mkfifo(p.staged_hostd().c_str(), 0700), 0);
         },
         [&](const BuilderPaths& p) { return untrusted(p, "not a regular file"); }},
        {"a record of another user", [](const BuilderPaths& p) { give_away(p.staged_hostd_digest()); },
         [&](const BuilderPaths& p) {
             // The record's own error is nested whole inside the parentheses of the outer message,
             // so both the staged file and the record are named.
             return untrusted(p, fmt::format("read builder record {} (owned by uid 65534, not 0)",
                                             p.staged_hostd_digest().string()));
         }},
        {"a record that is no digest",
         [](const BuilderPaths& p) {
             fs::remove(p.staged_hostd_digest());
             testing::write_file(p.staged_hostd_digest(), "latest\n");
             // The mode must be 0600 for the content to be what is judged: as the next case shows,
             // a record with mode 0644 is treated as no record at all.
             fs::permissions(p.staged_hostd_digest(), static_cast<fs::perms>(0600));
         },
         [&](const BuilderPaths& p) {
             return untrusted(p, fmt::format("builder record {}: not a SHA-256", p.staged_hostd_digest().string()));
         }},
        {"a record others could read at some moment",
         [](const BuilderPaths& p) { fs::permissions(p.staged_hostd_digest(), static_cast<fs::perms>(0644)); },
         [&](const BuilderPaths& p) { return untrusted(p, "no record that this daemon's build staged it"); }},
        {"a bin directory of another user", [](const BuilderPaths& p) { give_away(p.hostd / "bin"); },
         [](const BuilderPaths& p) {
             // A fault in the directory is reported as such, without the "untrusted staged"
             // wording, even though the file and record inside it are unchanged.
             return fmt::format("unsafe builder directory {} (owned by uid 65534, not 0)", (p.hostd / "bin").string());
         }},
    };
    for (const auto& c : cases) {
        TempDir root;
        const BuilderPaths paths(root / "work");
        ASSERT_TRUE(ensure_work_dirs(paths));
        testing::write_file(root / "built", build);
        ASSERT_TRUE(stage_hostd(root / "built", paths)) << c.what;
        // Staging must leave no ".new" file beside the finished one.
        EXPECT_FALSE(fs::exists(paths.staged_hostd().string() + ".new")) << c.what;
        c.spoil(paths);
        const auto opened = open_staged_hostd(paths);
        if (!c.error) {
            ASSERT_TRUE(opened) << c.what << ": " << opened.error().display();
            // The digest handed out must be that of the bytes staged, computed here independently
            // from the same text that was written to "built".
            EXPECT_EQ(opened->sha256, sha256_hex(build));
            EXPECT_EQ(opened->path, paths.staged_hostd());
            continue;
        }
        ASSERT_FALSE(opened) << c.what;
        EXPECT_EQ(opened.error().display(), c.error(paths)) << c.what;
    }
}

}  // namespace
}  // namespace morvane::host_core::builder
