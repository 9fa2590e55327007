// Walking a path one name at a time from "/": the value each refusal gives (which path,
// what is wrong with it), what a walk that passes holds at its end, and that the walk
// needs no more permission than the kernel's own lookup.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "host_core/config_env.hpp"
#include "host_core/files/walk_path.hpp"
#include "host_core/support/as_user.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::files {
namespace {

namespace fs = std::filesystem;
using config::testing::ScratchDir;
using config::testing::write_file;
using Kind = PathFault::Kind;

using morvane::test::NOBODY;

using morvane::test::chmod_to;
using morvane::test::give_away;

// Error codes compare equal only if their categories match too, so the wanted codes are built in
// the generic category.
std::error_code os_error(int err) { return {err, std::generic_category()}; }

// Every field of the fault is compared, so a field that does not apply to a kind must stay zero or
// empty: foreign_owner gives the uid with mode 0, shared gives the mode with uid 0.
TEST(WalkPath, ARefusalNamesThePathAndWhatIsWrongWithIt) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& root)> plant;  // gives the path to walk
        WalkEnd end;
        PathFault want;  // its path below the root
        // Set where the case gives something to another user, which takes root; the remaining
        // cases also run for an ordinary user.
        bool needs_root = false;
    };
    const Case cases[] = {
        {"a directory of another user on the way",
         [](const fs::path& r) {
             fs::create_directories(r / "theirs/x");
             // The fault must name "theirs", where the walk stopped, and not the longer path that
             // was asked for.
             give_away(r / "theirs");
             return r / "theirs/x";
         },
         WalkEnd::directory, {Kind::foreign_owner, "theirs", NOBODY, 0, {}}, true},
        {"a directory its group may write on the way",
         [](const fs::path& r) {
             fs::create_directories(r / "team/x");
             // Group write without the sticky bit is enough: anyone in the group could swap "x"
             // for something else.
             chmod_to(r / "team", 0770);
             return r / "team/x";
         },
         WalkEnd::directory, {Kind::shared, "team", 0, 0770, {}}},
        {"a link of another user in a sticky directory",
         [](const fs::path& r) {
             fs::create_directories(r / "tmp");
             chmod_to(r / "tmp", 01777);
             // The link leads to the scratch root, which passes by itself, so only the link's
             // owner can be the reason.
             fs::create_symlink(r, r / "tmp/link");
             give_away(r / "tmp/link");
             return r / "tmp/link";
         },
         WalkEnd::directory, {Kind::foreign_link, "tmp/link", NOBODY, 0, {}}, true},
        {"a file on the way",
         [](const fs::path& r) {
             // "file" is not the last name, so it has to be a directory even though the walk is to
             // end on a file.
             write_file(r / "file", "");
             return r / "file/x";
         },
         WalkEnd::file, {Kind::not_directory, "file", 0, 0, {}}},
        {"a directory walk that ends on a FIFO",
         [](const fs::path& r) {
             EXPECT_EQ(::mkfifo((r / "fifo").c_str(), 0600), 0);
             return r / "fifo";
         },
         WalkEnd::directory, {Kind::not_directory, "fifo", 0, 0, {}}},
        {"a file walk that ends on a directory, through \"..\"", [](const fs::path& r) { return r / "x/.."; },
         WalkEnd::file, {Kind::not_regular_file, "", 0, 0, {}}},
        {"a missing name before the end", [](const fs::path& r) { return r / "gone/x"; }, WalkEnd::file,
         {Kind::missing, "gone", 0, 0, os_error(ENOENT)}},
        {"a link to itself",
         [](const fs::path& r) {
             // The target is relative to the link's own directory, so "loop" leads back to itself;
             // the walk must give up with ELOOP instead of following it forever.
             fs::create_symlink("loop", r / "loop");
             return r / "loop";
         },
         WalkEnd::file, {Kind::too_many_links, "loop", 0, 0, os_error(ELOOP)}},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path root = fs::canonical(scratch.path());
        // "x" has to exist for the case "x/..": the walk enters it and steps back, ending on the
        // root, whose path is the empty one in the table.
        fs::create_directory(root / "x");
        const auto walked = walk_path(c.plant(root), c.end);
        ASSERT_FALSE(walked);
        const PathFault& got = walked.error();
        EXPECT_EQ(got.kind, c.want.kind);
        // Joining an empty path would add a trailing slash, and "/tmp/a/" does not equal "/tmp/a",
        // so the root is compared as it is.
        EXPECT_EQ(got.path, c.want.path.empty() ? root : root / c.want.path);
        EXPECT_EQ(got.uid, c.want.uid);
        EXPECT_EQ(got.mode, c.want.mode);
        EXPECT_EQ(got.error, c.want.error);
    }
}

TEST(WalkPath, AWalkThatPassesHoldsWhereItEndedByAPathWithoutLinks) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& root)> plant;  // gives the path to walk
        WalkEnd end;
        const char* reached;  // below the root
    };
    const Case cases[] = {
        {"a directory through relative links and \"..\"",
         [](const fs::path& r) {
             fs::create_directories(r / "a");
             fs::create_directories(r / "b/c");
             // From a, the link's "../b/c/.." goes up to the root, down to b and c, and back to b.
             // The rest of the path, "./c", then ends at b/c, with neither the link nor a dot left
             // in the result.
             fs::create_directory_symlink("../b/c/..", r / "a/up");
             return r / "a/up/./c";
         },
         WalkEnd::directory, "b/c"},
        {"a directory named by a trailing \"..\"", [](const fs::path& r) { return r / "b/c/.."; }, WalkEnd::directory,
         "b"},
        {"a file through an absolute link in a sticky directory",
         [](const fs::path& r) {
             fs::create_directories(r / "tmp");
             chmod_to(r / "tmp", 01777);
             // An absolute target starts the walk again from "/". The link belongs to the user
             // running the test, so the sticky directory is no reason to refuse it.
             fs::create_symlink(r / "b/kept", r / "tmp/link");
             return r / "tmp/link";
         },
         WalkEnd::file, "b/kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path root = fs::canonical(scratch.path());
        fs::create_directories(root / "b/c");
        write_file(root / "b/kept", "");
        const auto walked = walk_path(c.plant(root), c.end);
        ASSERT_TRUE(walked) << walked.error().path;
        EXPECT_EQ(walked->path, root / c.reached);

        // What is held is the directory reached, or the file's own directory.
        const fs::path dir = c.end == WalkEnd::directory ? walked->path : walked->path.parent_path();
        struct stat held {}, named {};
        ASSERT_EQ(::fstat(walked->dir.get(), &held), 0);
        ASSERT_EQ(::stat(dir.c_str(), &named), 0);
        // The same inode means that the descriptor and the reported path lead to one directory.
        // For a file walk this is the parent, b for b/kept.
        EXPECT_EQ(held.st_ino, named.st_ino);
        if (c.end == WalkEnd::directory) {
            // A directory is held open for reading its entries.
            DIR* listing = ::fdopendir(::fcntl(walked->dir.get(), F_DUPFD_CLOEXEC, 0));
            ASSERT_NE(listing, nullptr);
            // Even an empty directory normally lists "." and "..", so a null here means that
            // reading failed.
            EXPECT_NE(::readdir(listing), nullptr);
            ::closedir(listing);
        }
    }
}

// A directory of root that others may search but not list, as a home directory of mode
// 0711 is: the kernel's lookup passes through it, and so does the walk.
TEST(WalkPath, ADirectoryOthersMaySearchButNotListIsWalkedThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to walk as another user";
    ScratchDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    // Mode 0711 lets others search but not read, so opening this directory for reading as uid
    // 65534 would fail with EACCES; a walk that opened each step that way would stop here.
    chmod_to(root, 0711);
    fs::create_directories(root / "home/mine");
    chmod_to(root / "home", 0711);
    // Only the end of the path belongs to uid 65534, which can therefore open it for reading;
    // "home" above it stays root's and can only be searched.
    ASSERT_EQ(::chown((root / "home/mine").c_str(), NOBODY, NOBODY), 0);
    write_file(root / "home/mine/config.toml", "");
    ASSERT_EQ(::chown((root / "home/mine/config.toml").c_str(), NOBODY, NOBODY), 0);

    const bool walked = test::holds_as(NOBODY, [&] {
        // Both ends are tried, as a directory walk also needs read permission on the last
        // directory, while a file walk ends by holding the file's parent.
        return walk_path(root / "home/mine/config.toml", WalkEnd::file) &&
               walk_path(root / "home/mine", WalkEnd::directory);
    });
    EXPECT_TRUE(walked) << "uid 65534 could not walk through (or could not become uid 65534)";
}

}  // namespace
}  // namespace morvane::host_core::files
