// Whether the builder's work tree is still as the daemon left it, and making it afresh.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "host_core/builder/link/tunnel.hpp"
#include "host_core/builder/throttle.hpp"
#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/remove_tree.hpp"
#include "host_core/builder/tree/tree_watch.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/deep_tree.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

using morvane::test::NOBODY;

using testing::as_nobody;

// A work tree the daemon made, with some of what git, cargo and the builder-loop put in it.
class Tree : public ::testing::Test {
protected:
    // The wrapper carries a fatal failure of make_tree up into SetUp, and gtest then skips the
    // test's body instead of running it on a half-made tree.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(make_tree()); }

    // A new work directory with a tree made there.
    void make_tree() {
        // Emplacing destroys the previous TempDir first, so tests that call make_tree in a loop
        // get a new directory each round; paths has to be set again from it.
        holder.emplace();
        paths = BuilderPaths(holder->path());
        // A watch keeps what it has found, so the old one would carry the finding of an earlier
        // tree over to this one.
        watch = TreeWatch();
        // The directories are made inside own_change, so that the watch notes them as the
        // daemon's. Made outside it, they would have no record.
        ASSERT_TRUE(watch.own_change(paths, [&] {
            Status made = ensure_work_dirs(paths);
            // The second step runs only if the first succeeded, so the status returned is that of
            // the first step to fail.
            if (made) made = ensure_checkout_dirs(paths, 2);
            return made;
        }));
        // These files are written without own_change on purpose: work inside directories already
        // made must not count as a change by others.
        testing::write_file(paths.repo / "Cargo.toml", "[workspace]\n");
        testing::write_file(paths.target / "debug" / "build-script-build", "#!/bin/sh\n");
        testing::write_file(paths.log("builder-loop"), "serving\n");
        ASSERT_TRUE(install_build(testing::builder_loop_stand_in(), paths.binary(), paths, BUILDER_LOOP_BUILD, "copy",
                                  "rename"));
        // Every test starts from a tree with no finding, so a later one comes from what the test
        // itself did.
        ASSERT_EQ(finding(), std::nullopt);
    }

    // There are two layers: the outer result fails if the check could not be done, the inner
    // optional holds the finding. An error is reported here, since the nullopt returned for it
    // would read as "nothing found".
    std::optional<std::string> finding() {
        auto found = watch.foreign_change(paths);
        EXPECT_TRUE(found) << found.error().display();
        return found ? *found : std::nullopt;
    }

    // What a watch of a daemon started afresh finds.
    std::optional<std::string> finding_after_restart() {
        // The new watch has no note in memory, so its answer rests on the record on disk alone.
        TreeWatch restarted;
        auto found = restarted.foreign_change(paths);
        EXPECT_TRUE(found) << found.error().display();
        return found ? *found : std::nullopt;
    }

    // The text is compared whole, so it names exactly the one directory expected to be reported.
    std::string changed(const fs::path& gate) const {
        return fmt::format("{} changed since the daemon last changed it", gate.string());
    }

    // Optional, so that make_tree can replace the directory in the middle of a test.
    std::optional<TempDir> holder;
    // Holds an empty path until make_tree sets it.
    BuilderPaths paths{fs::path()};
    TreeWatch watch;
};

TEST_F(Tree, TheDaemonsOwnChangesAndWorkInsideTheTreeLeaveItTheDaemons) {
    BuilderConfig config;
    config.active_idle_secs = 0;
    bool active = false;
    for (int turn = 0; turn < 3; ++turn) {
        // The throttle is given the same watch, and what it does must leave no finding at the end
        // of the turn.
        testing::run_task_void(apply_throttle(config, paths, active, *steady_clock(), &watch));
        // The text differs each turn ("0", "1", "2"), so each turn writes new content.
        ASSERT_TRUE(watch.own_change(paths, [&] { return write_afresh(paths.git_config(), fmt::format("{}", turn)); }));
        // The preparation and the builder-loop work inside the directories made for them.
        testing::write_file(paths.repo / "src" / fmt::format("{}.rs", turn), "fn main() {}\n");
        testing::write_file(paths.target / "release" / fmt::format("{}", turn), "built");
        testing::write_file(paths.build_target() / "release" / "morvane-hostd", "built");
        testing::write_file(paths.log("tunnel"), "connected\n");
        EXPECT_EQ(finding(), std::nullopt) << turn;
    }
    // The record on disk must have kept up with the own changes of all three turns, not just the
    // note in memory.
    EXPECT_EQ(finding_after_restart(), std::nullopt);
}

TEST_F(Tree, WhatShowsATreeOthersCouldChangeIsFoundWhenItHappensAndAfterARestart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir attack;
    // Mode 0777 without the sticky bit: a rename needs write permission on the directory the file
    // leaves, and a sticky bit would keep the other user from moving root's file.
    fs::permissions(attack.path(), static_cast<fs::perms>(0777));
    struct Case {
        const char* what;
        std::function<void()> arrange;
        // A function and not a string, because make_tree sets paths anew for each case and the
        // text holds the path of that case's tree.
        std::function<std::string()> found;
        // A daemon that runs on keeps its note in memory: only its record can be lost.
        bool while_running = true;
    };
    const Case cases[] = {
        {"the whole tree opened to all and closed again, the builder-loop rewritten in between",
         [&] {
             // A directory of mode 0700 goes to 0777 here and to 0755 below. It ends up closed to
             // writing, so the text expected is that of a past change, and it names the work
             // directory although those below it changed too.
             testing::shell("chmod -R a+rwX " + paths.work_dir.string());
             as_nobody(fmt::format("printf \"#!/bin/sh\\nid\\n\" > {}", paths.binary().string()));
             testing::shell("chmod -R go-w " + paths.work_dir.string());
         },
         [&] { return changed(paths.work_dir); }},
        {"only hostd opened and closed, within the second of the daemon's last change",
         [&] {
             // The own change comes directly before the chmod pair, and the pair ends on the mode
             // 0700, so neither the mode nor a change time in whole seconds would tell.
             ASSERT_TRUE(watch.own_change(paths, [&] { return write_afresh(paths.git_config(), "mine"); }));
             testing::shell(fmt::format("chmod 777 {0} && chmod 700 {0}", paths.hostd.string()));
         },
         [&] { return changed(paths.hostd); }},
        {"a file renamed into the tree through an open builder directory",
         [&] {
             testing::write_file(attack / "config.toml", "[build]\nrustc-wrapper = \"/tmp/x\"\n");
             // Both directories are opened because the other user has to pass through them to
             // reach .cargo.
             testing::shell(fmt::format("chmod 777 {0} {1} && mkdir -m 777 {1}/.cargo", paths.work_dir.string(),
                                        (paths.work_dir / "builder").string()));
             // A rename keeps the file's owner, so the file moved in is still root's and its owner
             // gives nothing away.
             as_nobody(fmt::format("mv {} {}/builder/.cargo/", (attack / "config.toml").string(), paths.work_dir.string()));
             testing::shell(fmt::format("chmod 755 {1}/.cargo && chmod 700 {0} {1}", paths.work_dir.string(),
                                        (paths.work_dir / "builder").string()));
         },
         [&] { return changed(paths.work_dir); }},
        {"hostd exchanged for another directory of root's",
         [&] {
             fs::create_directories(paths.work_dir / "other" / "bin");
             fs::permissions(paths.work_dir / "other", fs::perms::owner_all);
             // The exchange swaps both names in one step, so hostd is at no moment absent. It
             // changes entries of the work directory, which is why that is the one named.
             ASSERT_EQ(::renameat2(AT_FDCWD, paths.hostd.c_str(), AT_FDCWD, (paths.work_dir / "other").c_str(), RENAME_EXCHANGE), 0);
             testing::shell("chmod 700 " + paths.hostd.string());
         },
         [&] { return changed(paths.work_dir); }},
        {"builder open to others right now",
         [&] { fs::permissions(paths.work_dir / "builder", fs::perms::all); },
         [&] {
             // The directory stays open here, so the finding gives the mode as it stands
             // (perms::all is 0777) rather than a change in the past.
             return fmt::format("{} is not as the daemon left it (writable by group or others (mode 0777))",
                                (paths.work_dir / "builder").string());
         }},
        {"hostd replaced by a link to a directory of root's",
         [&] {
             // The link leads to the daemon's own directory under a new name. That hostd is a link
             // is what gets reported, although the rename also changed the work directory.
             fs::rename(paths.hostd, paths.work_dir / "moved");
             fs::create_directory_symlink(paths.work_dir / "moved", paths.hostd);
         },
         [&] { return fmt::format("{} is not as the daemon left it (not a directory)", paths.hostd.string()); }},
        {"the record of the tree lost",
         [&] { fs::remove(paths.record_dir() / "tree"); },
         [&] { return fmt::format("no record of the daemon's own tree in {}", paths.record_dir().string()); }, false},
        {"the record of the tree garbled",
         [&] {
             testing::write_file(paths.record_dir() / "tree", ". 1 2 3\n");
             // The mode is set to 0600 so that the record's content is the only thing wrong with
             // it.
             fs::permissions(paths.record_dir() / "tree", static_cast<fs::perms>(0600));
         },
         [&] { return fmt::format("no record of the daemon's own tree in {}", paths.record_dir().string()); }, false},
        {"the record opened to all with the directory above the tree, and closed again",
         [&] {
             // The record's text is not touched: having been open to others for a moment is enough
             // for it to count as no record.
             testing::shell(fmt::format("chmod -R a+rwX {0} && chmod -R go-w {0}", paths.record_dir().string()));
         },
         [&] { return fmt::format("no record of the daemon's own tree in {}", paths.record_dir().string()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(make_tree());
        ASSERT_NO_FATAL_FAILURE(c.arrange());
        // Taken after arrange, and once, so that all the checks below compare with the same text.
        const std::string expected = c.found();
        // The restarted watch is asked before the own change further down, so it sees the record
        // as the case left it.
        EXPECT_EQ(finding_after_restart(), expected) << "a daemon that was stopped meanwhile";
        if (!c.while_running) continue;
        EXPECT_EQ(finding(), expected) << "a daemon that ran meanwhile";
        // The finding stays, also when the gates are noted again after an own change.
        ASSERT_TRUE(watch.own_change(paths, [&] { return write_afresh(paths.git_config(), "later"); }));
        EXPECT_EQ(finding(), expected);
        EXPECT_EQ(finding_after_restart(), expected);
    }
}

TEST_F(Tree, AChangeWithinTheSameSecondAsTheDaemonsOwnAndLeavingTheModeAsItWasIsFound) {
    // The daemon's own change, then at once a chmod that sets the mode it already had (as a
    // `chmod -R go-w` does to what it finds closed), until both fall within one second.
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Each attempt needs a new tree, because the chmod of an earlier attempt would still be
        // found in the old one.
        ASSERT_NO_FATAL_FAILURE(make_tree());
        ASSERT_TRUE(watch.own_change(paths, [&] { return write_afresh(paths.git_config(), "mine"); }));
        struct stat own {};
        ASSERT_EQ(::stat(paths.hostd.c_str(), &own), 0);
        // The mask drops the file type bits and keeps the permissions, so this sets the mode
        // already there. The kernel still moves the change time.
        ASSERT_EQ(::chmod(paths.hostd.c_str(), own.st_mode & 07777), 0);
        struct stat after {};
        ASSERT_EQ(::stat(paths.hostd.c_str(), &after), 0);
        ASSERT_EQ(after.st_mode, own.st_mode);
        // If the own change fell at 7.99 s and the chmod at 8.01 s, whole seconds would already
        // tell them apart and the attempt would prove nothing, so another is made.
        if (after.st_ctim.tv_sec != own.st_ctim.tv_sec) continue;
        EXPECT_EQ(finding(), changed(paths.hostd))
            << (after.st_ctim.tv_nsec - own.st_ctim.tv_nsec) << " ns after the daemon's own change";
        EXPECT_EQ(finding_after_restart(), changed(paths.hostd));
        // One attempt within a second is enough.
        return;
    }
    // Ten attempts that each crossed a second fail the test, rather than let it pass with nothing
    // checked.
    FAIL() << "no attempt fell within one second";
}

TEST_F(Tree, AChangeOfSomeoneElsesJustBeforeAnOwnChangeIsNotTakenForTheDaemons) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Opened and closed before own_change is called: the watch has to compare the gates with its
    // note before it runs the change. Noting them only afterwards would take this chmod for the
    // daemon's.
    testing::shell(fmt::format("chmod 777 {0} && chmod 700 {0}", paths.hostd.string()));
    // The daemon's change comes right after, and sets the change time anew.
    ASSERT_TRUE(watch.own_change(paths, [&] { return write_afresh(paths.git_config(), "mine"); }));
    EXPECT_EQ(finding(), changed(paths.hostd));
    EXPECT_EQ(finding_after_restart(), changed(paths.hostd)) << "nothing was noted";
}

TEST_F(Tree, ATreeOfAnotherDaemonVersionWithoutARecordIsNotTheDaemonsUntilMadeAfresh) {
    TempDir older;
    const BuilderPaths other(older.path());
    // A binary is put there with no own_change, so there are files but no record. The two
    // directories further down have neither, and give no finding.
    testing::write_file(other.binary(), "#!/bin/sh\n");
    TreeWatch fresh;
    auto found = fresh.foreign_change(other);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, fmt::format("no record of the daemon's own tree in {}", other.record_dir().string()));

    // An empty work directory, or none at all, is simply made.
    TempDir empty;
    // The second path does not exist, nor does its parent; that must be neither an error nor a
    // finding.
    for (const fs::path& dir : {empty.path(), empty / "not" / "yet"}) {
        TreeWatch first;
        found = first.foreign_change(BuilderPaths(dir));
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(*found, std::nullopt) << dir;
    }
}

TEST_F(Tree, MadeAfreshNothingOfTheOldTreeIsLeftButWhatAnotherUserHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // With the builder-loop from make_tree this installs both builds, whose digests must be gone
    // after the remake.
    ASSERT_TRUE(install_build(testing::builder_loop_stand_in(), paths.staged_hostd(), paths, HOSTD_BUILD, "copy",
                              "rename"));
    // What another user put there while it was open: a directory of theirs they keep
    // filling, and a link out of the tree to a directory that must stay as it is.
    testing::shell("chmod -R a+rwX " + paths.work_dir.string());
    // The directory belongs to the other user and lies inside repo, so the remake has to deal with
    // it on the way through the daemon's own directories.
    as_nobody(fmt::format("mkdir {0}/theirs && touch {0}/theirs/a && chmod 777 {0}/theirs", paths.repo.string()));
    TempDir outside;
    testing::write_file(outside / "keep", "keep me");
    // A removal that followed this link would delete the file "keep" outside the tree.
    fs::create_directory_symlink(outside.path(), paths.target / "out");
    ASSERT_NE(finding(), std::nullopt);

    // Still open: not yet.
    const auto refused = watch.remake(paths, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), fmt::format("unsafe builder directory {} (writable by group or others (mode "
                                                     "0777))",
                                                     paths.work_dir.string()));
    // The refused remake clears nothing: the finding still stands.
    ASSERT_NE(finding(), std::nullopt);

    // This takes write permission from group and others but leaves them reading, so 0777 becomes
    // 0755. That is enough for the remake to go ahead.
    testing::shell("chmod -R go-w " + paths.work_dir.string());
    ASSERT_TRUE(watch.remake(paths, 2));
    EXPECT_EQ(finding(), std::nullopt);
    EXPECT_EQ(finding_after_restart(), std::nullopt);
    EXPECT_EQ(testing::read_file(outside / "keep"), "keep me");
    for (const fs::path& dir : {paths.work_dir / "builder", paths.hostd, paths.hostd / "bin", paths.target, paths.repo,
                                paths.slot_repo(1)}) {
        struct stat info {};
        // lstat looks at the entry itself, so a link left in a directory's place would not pass
        // for the directory it leads to.
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0) << dir;
        // The old directories stood at 0755 after the chmod calls above, so exactly 0700 shows
        // that the modes are not left over.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << dir;
    }
    EXPECT_TRUE(fs::is_empty(paths.repo));
    EXPECT_TRUE(fs::is_empty(paths.hostd / "bin"));
    for (const auto build : {BUILDER_LOOP_BUILD, HOSTD_BUILD}) {
        // The outer result says the record could be read, the inner nullopt that no digest is
        // noted. An old digest would speak for a build that is gone.
        auto digest = recorded_digest(paths, build);
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, std::nullopt) << build;
    }
    // Their directory stays, moved aside with what holds it, and is never used again.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths.work_dir)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order. Sorted, the dot comes before the letters, so the
    // directory moved aside is names[0].
    std::sort(names.begin(), names.end());
    // Three entries and no more: hostd held nothing of the other user's, so no second directory
    // was moved aside for it.
    ASSERT_EQ(names.size(), 3u) << fmt::format("{}", fmt::join(names, " "));
    // The prefix is 17 characters long; what follows it in the name is left open.
    EXPECT_EQ(names[0].substr(0, 17), ".removed-builder-");
    EXPECT_EQ(names[1], "builder");
    EXPECT_EQ(names[2], "hostd");
    EXPECT_TRUE(fs::exists(paths.work_dir / names[0] / "repo" / "theirs" / "a"));
    // Cargo.toml lay in the same repo and is gone: of the old tree only the other user's directory
    // and the directories leading to it remain.
    EXPECT_FALSE(fs::exists(paths.work_dir / names[0] / "repo" / "Cargo.toml"));
}

TEST_F(Tree, AnEntryOfTheWorkDirectoryTheDaemonDoesNotMakeIsRefusedAndTheRemakeLeavesNoneUnderItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir outside;
    testing::write_file(outside / "config.toml", "[build]\nrustc-wrapper = \"/tmp/x\"\n");
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> put;  // puts `name` into the work directory
        bool held = false;  // another user's directory: it stays, moved aside
    };
    const Case cases[] = {
        {".cargo", [&](const fs::path& at) { testing::write_file(at / "config.toml", "[build]\n"); }},
        {"rust-toolchain.toml", [&](const fs::path& at) { testing::write_file(at, "[toolchain]\n"); }},
        {".cargo", [&](const fs::path& at) { fs::create_directory_symlink(outside.path(), at); }},
        {"rust-toolchain", [&](const fs::path& at) { fs::create_hard_link(outside / "config.toml", at); }},
        {".cargo",
         [&](const fs::path& at) {
             fs::create_directory(at);
             testing::write_file(at / "config.toml", "[build]\n");
             // Both the directory and the file in it change owner, which makes this the one case
             // where something stays behind.
             testing::shell(fmt::format("chown -R {0}:{0} {1}", NOBODY, at.string()));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(make_tree());
        const fs::path planted = paths.work_dir / c.name;
        const std::string refused = fmt::format("{} is not as the daemon left it (not the daemon's)", planted.string());
        // Even put there as one of the daemon's own changes, so that the gates' change
        // times show nothing: the entry itself is refused, and nothing is noted, so a
        // daemon started afresh refuses the tree too.
        ASSERT_TRUE(watch.own_change(paths, [&] {
            c.put(planted);
            // An empty Status counts as success, so own_change sees a change that went well.
            return Status{};
        }));
        EXPECT_EQ(finding(), refused);
        // The restarted watch has only the record from before the entry was put there, so it
        // reports the changed work directory and not the entry.
        EXPECT_EQ(finding_after_restart(), changed(paths.work_dir));

        ASSERT_TRUE(watch.remake(paths, 2));
        EXPECT_EQ(finding(), std::nullopt);
        EXPECT_EQ(finding_after_restart(), std::nullopt);
        // symlink_status does not follow links, so a link left under the name would count as
        // existing even if it led nowhere.
        EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(paths.work_dir)) {
            const std::string name = entry.path().filename().string();
            if (name != "builder" && name != "hostd") aside.push_back(name);
        }
        ASSERT_EQ(aside.size(), c.held ? 1u : 0u) << fmt::format("{}", fmt::join(aside, " "));
        if (c.held) {
            // The prefix says "other", not "builder", as the entry was no part of the builder
            // directory.
            EXPECT_TRUE(aside[0].starts_with(".removed-other-")) << aside[0];
        }
        // Nothing behind a link or another name of a file was touched.
        EXPECT_EQ(testing::read_file(outside / "config.toml"), "[build]\nrustc-wrapper = \"/tmp/x\"\n");
    }
}

TEST(RemoveTree, DeepTreesGoWithFewDescriptorsAndNothingBehindALinkIsTouched) {
    // Deeper than any path a system call takes, with a link out of the tree at its end.
    const fs::path dir = test::deep_tree_base() / fmt::format("remove-tree-{}", ::getpid());
    fs::create_directories(dir / "top");
    // With 2500 levels, a removal that kept one descriptor open for each level would run into the
    // limit of 256 set below.
    test::make_chain(dir / "top", 2500, {{"f", "x"}});
    TempDir outside;
    testing::write_file(outside / "keep", "keep me");
    // The end is reached through a descriptor, as its full path would be too long for symlinkat.
    const int end = test::open_chain_end(dir / "top");
    ASSERT_EQ(::symlinkat(outside.path().c_str(), end, "out"), 0);
    ::close(end);

    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
    // afterwards.
    const rlimit low{256, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Both results are kept and checked only once the limit is restored: an ASSERT failing here
    // would leave the low limit to the tests that follow.
    const auto removed = remove_tree(parent, "top", dir / "top");
    const auto missing = remove_tree(parent, "top", dir / "top");
    ::close(parent);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_TRUE(removed) << removed.error().display();
    EXPECT_TRUE(missing) << "nothing there is no error";
    EXPECT_FALSE(fs::exists(dir / "top"));
    EXPECT_EQ(testing::read_file(outside / "keep"), "keep me");
    // fs::remove takes only an empty directory, and throws if anything is left in it.
    fs::remove(dir);
}

}  // namespace
}  // namespace morvane::host_core::builder
