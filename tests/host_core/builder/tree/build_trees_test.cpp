// The walk of the trees the builder builds from.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/deep_tree.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

using morvane::test::NOBODY;

TEST(BuildTrees, AnEntryAnywhereInATreeIsFoundWithoutFollowingLinksOrOpeningFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir work;
    BuilderPaths paths(work.path());
    EXPECT_TRUE(check_build_trees(paths, 3).has_value()) << "trees not made yet pass";

    // A tree deeper than this process may hold descriptors open at once, made one level
    // at a time as git would.
    fs::create_directories(paths.repo);
    fs::path deep = paths.repo;
    int level = ::open(paths.repo.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Each directory is made relative to the descriptor of its parent, which is closed once the
    // child is open, so the setup holds one level at a time. Afterwards `level` is the deepest
    // directory and `deep` its path.
    for (int i = 0; i < 1000; ++i, deep /= "d") {
        ASSERT_EQ(::mkdirat(level, "d", 0700), 0);
        const int next = ::openat(level, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(level);
        level = next;
    }
    fs::create_directories(paths.target);
    fs::create_directories(paths.build_target());
    // What lies behind a link is not the tree's: a link to another user's directory passes.
    TempDir elsewhere;
    testing::write_file(elsewhere / "theirs", "x");
    ASSERT_EQ(::chown((elsewhere / "theirs").c_str(), NOBODY, NOBODY), 0);
    fs::create_directory_symlink(elsewhere.path(), paths.repo / "linked");
    // A FIFO of this user is looked at, never opened.
    ASSERT_EQ(::mkfifo((paths.target / "fifo").c_str(), 0600), 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Lowers the soft limit alone, so it can be raised again afterwards. With 256 descriptors
    // against 1000 levels, a walk that kept every parent open would run out.
    const rlimit low{256, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The same tree is checked twice under the low limit, before and after one foreign file is
    // added at the bottom, so the refusal can come from nothing but that file. The results are
    // examined after the limit is restored.
    const auto clean = check_build_trees(paths, 1);
    const int planted_fd = ::openat(level, "planted", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_EQ(::fchown(planted_fd, NOBODY, NOBODY), 0);
    ::close(planted_fd);
    const auto planted = check_build_trees(paths, 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_TRUE(clean.has_value()) << clean.error().display();
    ASSERT_FALSE(planted.has_value());
    EXPECT_EQ(planted.error().display(),
              fmt::format("unsafe builder file {} (owned by uid 65534)", (deep / "planted").string()));
    ::unlinkat(level, "planted", 0);
    ::close(level);

    // `arrange` makes the offending entry and returns its path, which is then filled into the
    // braces of `refusal`.
    struct Case {
        const char* what;
        std::function<fs::path()> arrange;
        const char* refusal;
    };
    const std::vector<Case> cases{
        {"another user's FIFO in a slot checkout",
         [&] {
             // Slot 2 is within the three slots the check below is given, so its checkout belongs
             // to the walk.
             fs::create_directories(paths.slot_repo(2));
             const fs::path fifo = paths.slot_repo(2) / "fifo";
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
             EXPECT_EQ(::chown(fifo.c_str(), NOBODY, NOBODY), 0);
             return fifo;
         },
         "unsafe builder file {} (owned by uid 65534)"},
        {"a sticky directory open to all",
         [&] {
             const fs::path dir = paths.build_target() / "shared";
             fs::create_directory(dir);
             // The mode is set by chmod because the umask would cut it down at creation. The
             // sticky bit keeps users from deleting each other's files but not from adding new
             // ones, so it does not excuse the directory.
             EXPECT_EQ(::chmod(dir.c_str(), 01777), 0);
             return dir;
         },
         "unsafe builder directory {} (writable by group or others (mode 1777))"},
        {"a checkout that is a link",
         [&] {
             // The link leads to a directory of this user's own, so the refusal is for the link
             // itself. Links inside a tree pass, as the first part showed, but the root of a
             // checkout may not be one.
             fs::create_directories(paths.work_dir / "builder" / "moved");
             fs::create_directory_symlink(paths.work_dir / "builder" / "moved", paths.slot_repo(2));
             return paths.slot_repo(2);
         },
         "unsafe builder directory {} (a symbolic link)"},
    };
    for (const auto& c : cases) {
        TempDir fresh;
        // The lambdas hold `paths` by reference, so assigning to it here moves them to the fresh
        // directory. It has to happen before `arrange` is called.
        paths = BuilderPaths(fresh.path());
        fs::create_directories(paths.build_target());
        const fs::path refused = c.arrange();
        const auto result = check_build_trees(paths, 3);
        ASSERT_FALSE(result.has_value()) << c.what;
        // The template is picked at run time, so fmt has to be told not to check it while
        // compiling.
        EXPECT_EQ(result.error().display(), fmt::format(fmt::runtime(c.refusal), refused.string())) << c.what;
    }
}

// 2,100 directories named "a": their path is longer than any path a system call takes,
// and the walk still reaches what lies at the bottom.
TEST(BuildTrees, ATreeDeeperThanAPathCanNameIsWalkedToTheBottom) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    constexpr std::size_t DEPTH = 2100;
    TempDir work;
    BuilderPaths paths(work.path());
    fs::create_directories(paths.build_target());
    fs::create_directories(paths.repo);
    ASSERT_NO_FATAL_FAILURE(test::make_chain(paths.target, DEPTH, {{"built", "x"}}, "a"));
    // This path serves for the expected messages alone. Each level adds two characters, "/a", so
    // 2100 levels add 4200, past Linux's limit of 4096 bytes, and no system call could take it.
    fs::path bottom = paths.target;
    for (std::size_t i = 0; i < DEPTH; ++i) bottom /= "a";
    ASSERT_GT(bottom.native().size(), 4096u);
    struct Case {
        const char* what;
        std::function<void(int)> arrange;  // given the deepest directory
        std::optional<std::string> refusal;
    };
    // The cases share one tree and run in this order: the second plants a file, and the third has
    // to remove it first, or the walk could report that one again.
    const std::vector<Case> cases{
        {"everything root's", [](int) {}, std::nullopt},
        {"another user's file at the bottom",
         [](int end) {
             const int fd = ::openat(end, "planted", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::fchown(fd, NOBODY, NOBODY), 0);
             ::close(fd);
         },
         fmt::format("unsafe builder file {} (owned by uid 65534)", (bottom / "planted").string())},
        {"a directory at the bottom others may write",
         [](int end) {
             ASSERT_EQ(::unlinkat(end, "planted", 0), 0);
             ASSERT_EQ(::mkdirat(end, "open", 0777), 0);
             // The mode given to mkdirat is narrowed by the umask, commonly to 0755, which would
             // pass. Setting it again makes it really 0777.
             ASSERT_EQ(::fchmodat(end, "open", 0777, 0), 0);
         },
         fmt::format("unsafe builder directory {} (writable by group or others (mode 0777))",
                     (bottom / "open").string())},
    };
    for (const auto& c : cases) {
        // The bottom is reached through a descriptor, and `arrange` works relative to it, since
        // the full path is too long to open.
        const int end = test::open_chain_end(paths.target, "a");
        ASSERT_NO_FATAL_FAILURE(c.arrange(end));
        ::close(end);
        const auto result = check_build_trees(paths, 1);
        if (!c.refusal) {
            EXPECT_TRUE(result.has_value()) << c.what << ": " << result.error().display();
        } else {
            ASSERT_FALSE(result.has_value()) << c.what;
            // The message must carry the whole path, more than 4096 characters of it, so the walk
            // has to put names together without relying on the system to resolve them.
            EXPECT_EQ(result.error().display(), *c.refusal) << c.what;
        }
    }
    test::remove_chain(paths.target, "a");
}

}  // namespace
}  // namespace morvane::host_core::builder
