// The checkout and the builder-loop's cargo target between the daemon's uses of them: what
// git checks out from the object store and what cargo takes up again is what the daemon's
// last use left.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/use_note.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint32_t SLOTS = 2;

// A checkout with a loose object, a slot checkout that borrows its objects, and a
// builder-loop target with a build script's output, as a use of the builder-loop left them.
struct UsedTrees {
    TempDir root;
    BuilderPaths paths{root / "work"};
    fs::path object = paths.repo / ".git" / "objects" / "3b" / "18e512dba79e4c8300dd08aeb37f8e728b8dad";
    fs::path source = paths.repo / "morvane-host-core" / "src" / "main.rs";
    fs::path alternates = paths.slot_repo(1) / ".git" / "objects" / "info" / "alternates";
    fs::path output = paths.target / "release" / "build" / "morvane-host-core-0a7c5e2b9d3f4e61" / "output";

    UsedTrees() {
        EXPECT_TRUE(ensure_work_dirs(paths));
        EXPECT_TRUE(ensure_checkout_dirs(paths, SLOTS));
        EXPECT_TRUE(begin_use(paths, TreeUse::builder_loop, SLOTS));
        testing::write_file(object, "blob\n");
        testing::write_file(source, "fn main() {}\n");
        testing::write_file(alternates, (paths.repo / ".git" / "objects").string() + "\n");
        testing::write_file(output, "cargo:rerun-if-changed=build.rs\n");
        EXPECT_TRUE(end_use(paths, TreeUse::builder_loop, SLOTS));
    }
};

TEST(UseNote, WhatChangedInTheTreesSinceTheDaemonsLastUseEndedIsFoundBeforeTheNext) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        const char* what;
        std::function<void(const UsedTrees&)> between;
        // The refusal of the next use of each kind, or none when it may begin.
        std::function<std::optional<std::string>(const UsedTrees&)> loop;
        std::function<std::optional<std::string>(const UsedTrees&)> checkout;
    };
    // The operator copies a tree with hard links and opens the copy to others; uid 65534
    // writes a file through it (`{}` its path in the copy); the operator closes the copy and
    // removes it.
    const auto through_copy = [](fs::path below, fs::path UsedTrees::*file, std::string attack) {
        return [=](const UsedTrees& t) {
            const fs::path copy = t.root / "cache";
            fs::permissions(t.root.path(), static_cast<fs::perms>(0755));
            const fs::path tree = t.paths.work_dir / below;
            testing::shell(fmt::format("cp -al {0} {1} && chmod -R a+rwX {1}", tree.string(), copy.string()));
            testing::as_nobody(fmt::format(fmt::runtime(attack), (copy / (t.*file).lexically_relative(tree)).string()));
            testing::shell(fmt::format("chmod -R go-w {0} && rm -rf {0}", copy.string()));
        };
    };
    const auto none = [](const UsedTrees&) -> std::optional<std::string> { return std::nullopt; };
    const auto checkout_changed = [](const UsedTrees& t) -> std::optional<std::string> {
        return fmt::format("{} changed since the daemon's last use of it ended", t.paths.repo.string());
    };
    const auto slot_changed = [](const UsedTrees& t) -> std::optional<std::string> {
        return fmt::format("{} changed since the daemon's last use of it ended", t.paths.slot_repo(1).string());
    };
    const auto target_changed = [](const UsedTrees& t) -> std::optional<std::string> {
        return fmt::format("{} changed since the daemon's last use of it ended", t.paths.target.string());
    };
    const std::vector<Case> cases{
        {"nothing changed, its files read", [](const UsedTrees& t) { (void)testing::read_file(t.object); }, none, none},
        {"a loose object rewritten through a copy of the checkout",
         through_copy("builder/repo", &UsedTrees::object, "printf \"other blob\\n\" > {}"), checkout_changed,
         checkout_changed},
        {"a source appended to through a copy of the checkout",
         through_copy("builder/repo", &UsedTrees::source, "echo >> {}"), checkout_changed, checkout_changed},
        {"a slot checkout's borrowed objects sent elsewhere through a copy of it",
         through_copy("builder/repo-s1", &UsedTrees::alternates, "echo /tmp/objects > {}"), slot_changed, slot_changed},
        {"a build script's output given a link argument through a copy of the target",
         through_copy("builder/target", &UsedTrees::output, "echo cargo:rustc-link-arg=/tmp/evil.o >> {}"),
         target_changed, none},
        {"a file of the checkout opened to others and closed again",
         [](const UsedTrees& t) {
             test::chmod_to(t.object, 0666);
             test::chmod_to(t.object, 0644);
         },
         checkout_changed, checkout_changed},
        {"a file added to the target", [](const UsedTrees& t) { testing::write_file(t.output.parent_path() / "x", ""); },
         target_changed, none},
        {"no record of the last use's end",
         [](const UsedTrees& t) { ASSERT_TRUE(remove_record(t.paths, digest_record(REPO_USE))); },
         [](const UsedTrees& t) -> std::optional<std::string> {
             return fmt::format("no record of how the daemon's last use of {} ended", t.paths.repo.string());
         },
         [](const UsedTrees& t) -> std::optional<std::string> {
             return fmt::format("no record of how the daemon's last use of {} ended", t.paths.repo.string());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const TreeUse use : {TreeUse::builder_loop, TreeUse::checkout}) {
            UsedTrees t;
            ASSERT_NO_FATAL_FAILURE(c.between(t));
            const auto expected = use == TreeUse::builder_loop ? c.loop(t) : c.checkout(t);
            const auto begun = begin_use(t.paths, use, SLOTS);
            if (!expected) {
                EXPECT_TRUE(begun) << begun.error().display();
                // In use: nothing is vouched for until it ends.
                EXPECT_FALSE(begin_use(t.paths, use, SLOTS));
                EXPECT_TRUE(end_use(t.paths, use, SLOTS));
                EXPECT_TRUE(begin_use(t.paths, use, SLOTS)) << "noted as the use left it";
                continue;
            }
            ASSERT_FALSE(begun);
            EXPECT_EQ(begun.error().display(), *expected);
            EXPECT_FALSE(begin_use(t.paths, use, SLOTS)) << "refused until the tree is made afresh";
        }
    }
}

// A slot checkout's borrowed objects sent elsewhere while a use runs (through another name
// of the slot, in place): the use's end names it and writes the daemon's file again, and
// nothing is noted, so the next use is refused rather than begun on a note that vouches for
// the other store.
TEST(UseNote, BorrowedObjectsSentElsewhereDuringAUseAreNamedWhenItEndsAndNeverNoted) {
    for (const TreeUse use : {TreeUse::builder_loop, TreeUse::checkout}) {
        UsedTrees t;
        const fs::path objects = t.paths.repo / ".git" / "objects";
        ASSERT_TRUE(begin_use(t.paths, use, SLOTS));
        testing::write_file(t.alternates, fmt::format("/tmp/objects\n{}\n", objects.string()));
        const auto ended = end_use(t.paths, use, SLOTS);
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().display(),
                  fmt::format("{} named other objects than {}", t.alternates.string(), objects.string()));
        EXPECT_EQ(testing::read_file(t.alternates), objects.string() + "\n");
        const auto next = begin_use(t.paths, use, SLOTS);
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().display(),
                  fmt::format("no record of how the daemon's last use of {} ended", t.paths.repo.string()));
    }
}

TEST(UseNote, TreesJustMadeNeedNoNote) {
    TempDir root;
    const BuilderPaths paths{root / "work"};
    ASSERT_TRUE(ensure_work_dirs(paths));
    ASSERT_TRUE(ensure_checkout_dirs(paths, 1));
    EXPECT_TRUE(begin_use(paths, TreeUse::builder_loop, 1));
    testing::write_file(paths.repo / ".git" / "HEAD", "");
    EXPECT_TRUE(end_use(paths, TreeUse::checkout, 1));
    EXPECT_TRUE(begin_use(paths, TreeUse::builder_loop, 1)) << "the target is still empty";
    // A slot added since: its checkout is made, and holds nothing yet.
    ASSERT_TRUE(end_use(paths, TreeUse::builder_loop, 1));
    ASSERT_TRUE(ensure_checkout_dirs(paths, 2));
    EXPECT_TRUE(begin_use(paths, TreeUse::builder_loop, 2));
}

}  // namespace
}  // namespace morvane::host_core::builder
