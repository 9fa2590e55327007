// The preparation's cargo target between the daemon's builds: what cargo would take up
// again there is what the daemon's last build left.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "host_core/builder/tree/build_trees.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/target_note.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

using testing::as_nobody;

// A target as a build of the daemon's left it: a product and its copy in deps, a build
// script with its twin and the output of its run, a library and a fingerprint.
struct BuiltTarget {
    TempDir root;
    BuilderPaths paths{root / "work"};
    fs::path target = paths.build_target();
    fs::path release = target / "release";
    fs::path output = release / "build" / "morvane-host-core-0a7c5e2b9d3f4e61" / "output";
    fs::path script = release / "build" / "morvane-host-core-5c1e6e5ee0e5b1d1" / "build-script-build";
    fs::path product = release / "morvane-hostd";
    fs::path library = release / "deps" / "libmorvane_host_core-99.rlib";
    fs::path fingerprint = release / ".fingerprint" / "morvane-host-core-99" / "lib-morvane-host-core";

    BuiltTarget() {
        EXPECT_TRUE(ensure_work_dirs(paths));
        const auto build = TargetBuild::begin(paths);
        EXPECT_TRUE(build);
        testing::write_file(output, "cargo:rerun-if-changed=build.rs\n");
        testing::write_script(script.parent_path() / "build_script_build-5c1e6e5ee0e5b1d1", "#!/bin/sh\n");
        fs::create_hard_link(script.parent_path() / "build_script_build-5c1e6e5ee0e5b1d1", script);
        testing::write_file(library, "lib\n");
        testing::write_file(fingerprint, "1a2b\n");
        testing::write_script(release / "deps" / "morvane_hostd-77", "#!/bin/sh\necho built\n");
        fs::create_hard_link(release / "deps" / "morvane_hostd-77", product);
        EXPECT_TRUE(build->end());
    }
};

TEST(TargetNote, WhatChangedInTheTargetSinceTheDaemonsLastBuildThereEndedIsFoundBeforeTheNext) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        const char* what;
        std::function<void(const BuiltTarget&)> arrange;
        // The refusal, or none when the next build may begin.
        std::function<std::optional<std::string>(const BuiltTarget&)> refusal;
    };
    // The operator copies the target with hard links and opens the copy to others; uid 65534
    // runs `attack` on a file of it (`{}` its path in the copy); the operator closes the copy
    // again, and leaves it or removes it.
    const auto through_copy = [](fs::path BuiltTarget::*file, std::string attack, bool stays) {
        return [=](const BuiltTarget& t) {
            const fs::path copy = t.root / "cache";
            // Others may pass through the test's directory, as through any home's parent.
            fs::permissions(t.root.path(), static_cast<fs::perms>(0755));
            testing::shell(fmt::format("cp -al {0} {1} && chmod -R a+rwX {1}", t.target.string(), copy.string()));
            as_nobody(fmt::format(fmt::runtime(attack), (copy / (t.*file).lexically_relative(t.target)).string()));
            testing::shell(fmt::format("chmod -R go-w {}", copy.string()));
            if (!stays) fs::remove_all(copy);
        };
    };
    const auto changed = [](const BuiltTarget& t) -> std::optional<std::string> {
        return fmt::format("{} changed since the daemon's last build there ended", t.target.string());
    };
    const std::string link_object = "echo cargo:rustc-link-arg=/tmp/evil.o >> {}";
    const std::vector<Case> cases{
        {"nothing changed, its files read and cargo's own second names there",
         [](const BuiltTarget& t) {
             EXPECT_EQ(testing::read_file(t.product), "#!/bin/sh\necho built\n");
             EXPECT_EQ(testing::read_file(t.output), "cargo:rerun-if-changed=build.rs\n");
         },
         [](const BuiltTarget&) { return std::nullopt; }},
        {"a line added to a build script's output through a copy that stays",
         through_copy(&BuiltTarget::output, link_object, true),
         [](const BuiltTarget& t) -> std::optional<std::string> {
             // The first file with a name outside that the walk meets: the product, with
             // its copy in deps, has two names in the copy.
             return fmt::format("unsafe builder file {} (has 4 names, 2 of them outside {})", t.product.string(),
                                t.target.string());
         }},
        {"a line added to a build script's output through a copy since removed",
         through_copy(&BuiltTarget::output, link_object, false), changed},
        {"a build script rewritten through a copy since removed",
         through_copy(&BuiltTarget::script, "printf \"#!/bin/sh\\nid\\n\" > {}", false), changed},
        {"a library written through a descriptor kept open, its bytes as they were",
         [](const BuiltTarget& t) {
             const int kept = ::open(t.library.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(kept, 0);
             ASSERT_EQ(::pwrite(kept, "lib\n", 4, 0), 4);
             ::close(kept);
         },
         changed},
        {"a fingerprint opened to others and closed again",
         [](const BuiltTarget& t) {
             test::chmod_to(t.fingerprint, 0666);
             test::chmod_to(t.fingerprint, 0644);
         },
         changed},
        {"a library added",
         [](const BuiltTarget& t) { testing::write_file(t.release / "deps" / "libserde-12.rlib", "lib\n"); }, changed},
        {"a fingerprint removed", [](const BuiltTarget& t) { fs::remove(t.fingerprint); }, changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BuiltTarget t;
        ASSERT_NO_FATAL_FAILURE(c.arrange(t));
        const auto expected = c.refusal(t);
        // Looked at with the other trees before anything is built or run from them, and
        // right before a build.
        const auto trees = check_build_trees(t.paths, 1);
        const auto begun = TargetBuild::begin(t.paths);
        if (!expected) {
            EXPECT_TRUE(trees) << trees.error().display();
            EXPECT_TRUE(begun) << begun.error().display();
            EXPECT_TRUE(fs::exists(t.product)) << "a build begins on what the last one left";
            continue;
        }
        ASSERT_FALSE(trees);
        EXPECT_EQ(trees.error().display(), *expected);
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error().display(), *expected);
        EXPECT_FALSE(TargetBuild::begin(t.paths)) << "refused until the tree is made afresh";
    }
}

TEST(TargetNote, ABuildThatNeverEndedLeavesItsTargetToBeEmptiedBeforeTheNext) {
    testing::LogCapture logs;
    BuiltTarget t;
    const std::string emptied = "home builder emptied its cargo target directory before building";
    // A build begins; the daemon is killed before it ends, with half of its files written.
    ASSERT_TRUE(TargetBuild::begin(t.paths));
    testing::write_file(t.release / "deps" / "libserde-12.rlib", "half a li");
    EXPECT_TRUE(check_build_trees(t.paths, 1)) << "nothing to compare while a build may be under way";
    EXPECT_EQ(logs.named(emptied).size(), 0u);

    // The next build begins in an empty target, whatever it held.
    auto next = TargetBuild::begin(t.paths);
    ASSERT_TRUE(next);
    EXPECT_TRUE(fs::is_directory(t.target));
    EXPECT_TRUE(fs::is_empty(t.target));
    const auto warned = logs.named(emptied);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["directory"], t.target.string());
    EXPECT_EQ(warned[0]["reason"], "no record of how the daemon's last build there ended");

    // Once that build has ended, what it left is what the one after begins on.
    testing::write_file(t.release / "deps" / "libserde-12.rlib", "lib\n");
    ASSERT_TRUE(next->end());
    ASSERT_TRUE(TargetBuild::begin(t.paths));
    EXPECT_EQ(testing::read_file(t.release / "deps" / "libserde-12.rlib"), "lib\n");
    EXPECT_EQ(logs.named(emptied).size(), 1u);
}

TEST(TargetNote, WhatABuildFoundIsHeldToWhatCargoDoesWithItWhileItRuns) {
    enum class Ends { noted, again, refused };
    struct Case {
        const char* what;
        std::function<void(const BuiltTarget&)> during;  // while cargo runs
        Ends ends;
        std::string named;  // the file named, below the target
        std::string how = "was rewritten in place";  // what befell it, when the build is made again
    };
    // Every file got a name and lost it; named: the first, the product of two names.
    const std::string first = "release/morvane-hostd";
    const std::string fingerprint = "release/.fingerprint/morvane-host-core-99/lib-morvane-host-core";
    const auto through_copy = [](const BuiltTarget& t, const std::string& command) {
        const fs::path copy = t.root / "cache";
        testing::shell(fmt::format("cp -al {} {}", t.target.string(), copy.string()));
        testing::shell(fmt::format("cd {} && {}", copy.string(), command));
        fs::remove_all(copy);
    };
    const std::vector<Case> cases{
        // What cargo does when nothing it found changed: makes some files anew, links a
        // product made anew under its final name, leaves the rest.
        {"cargo's own work, all of it anew",
         [](const BuiltTarget& t) {
             // As rustc does: written beside it and renamed over it.
             testing::write_file(t.library.string() + ".tmp", "lib 2\n");
             fs::rename(t.library.string() + ".tmp", t.library);
             const fs::path twin = t.release / "deps" / "morvane_hostd-77";
             testing::write_script(twin.string() + ".tmp", "#!/bin/sh\necho built again\n");
             fs::rename(twin.string() + ".tmp", twin);
             fs::remove(t.product);
             fs::create_hard_link(twin, t.product);
             testing::write_file(t.release / "deps" / "libserde-12.rlib", "lib\n");
         },
         Ends::noted, ""},
        // And when a build script ran again: writes its output and fingerprints in place
        // and sets a time.
        {"cargo's own work, some of it in place",
         [](const BuiltTarget& t) {
             testing::write_file(t.output, "cargo:rerun-if-changed=build.rs\ncargo:rustc-env=BUILT=1\n");
             fs::last_write_time(t.output, fs::last_write_time(t.output) - std::chrono::seconds(5));
             testing::write_file(t.fingerprint, "3c4d\n");
         },
         Ends::again, fingerprint},
        {"the target copied with hard links, a build script's output rewritten through the copy, the copy removed",
         [&](const BuiltTarget& t) {
             through_copy(t, fmt::format("echo cargo:rustc-link-arg=/tmp/evil.o >> {}",
                                         t.output.lexically_relative(t.target).string()));
         },
         Ends::refused, first},
        {"the same, with every file's time of writing set through the copy",
         [&](const BuiltTarget& t) {
             through_copy(t, fmt::format("echo cargo:rustc-link-arg=/tmp/evil.o >> {} && find . -type f -exec touch {{}} +",
                                         t.output.lexically_relative(t.target).string()));
         },
         Ends::again, first},
        {"a build script, of two names, rewritten through the copy, every file's time of writing set",
         [&](const BuiltTarget& t) {
             through_copy(t, fmt::format("printf \"#!/bin/sh\\nid\\n\" > {} && find . -type f -exec touch {{}} +",
                                         t.script.lexically_relative(t.target).string()));
         },
         Ends::again, first},
        // Through a name given to the directory, files moved over one another, each written
        // back with what was at its new path (a link argument added to the output): at each
        // path, another file the build found.
        {"found files moved over one another and written back",
         [&](const BuiltTarget& t) {
             const std::string output = testing::read_file(t.output);
             const std::string fingerprint_text = testing::read_file(t.fingerprint);
             const fs::path aside = t.target / "aside";
             fs::rename(t.output, aside);
             fs::rename(t.fingerprint, t.output);
             fs::rename(aside, t.fingerprint);
             testing::write_file(t.output, output + "cargo:rustc-link-arg=/tmp/evil.o\n");
             testing::write_file(t.fingerprint, fingerprint_text);
         },
         Ends::again, fingerprint, "was moved there from another path"},
        {"a found file moved to a path of its own, its own path left empty",
         [&](const BuiltTarget& t) {
             fs::rename(t.library, t.library.parent_path() / "libmorvane_host_core-98.rlib");
         },
         Ends::again, "release/deps/libmorvane_host_core-98.rlib", "was moved there from another path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture logs;
        BuiltTarget t;
        auto build = TargetBuild::begin(t.paths);
        ASSERT_TRUE(build) << build.error().display();
        ASSERT_NO_FATAL_FAILURE(c.during(t));
        const auto ended = build->end();
        const fs::path named = t.target / c.named;
        switch (c.ends) {
            case Ends::noted:
                ASSERT_TRUE(ended) << ended.error().display();
                EXPECT_EQ(*ended, std::nullopt);
                EXPECT_TRUE(TargetBuild::begin(t.paths)) << "noted";
                EXPECT_EQ(testing::read_file(t.library), "lib 2\n") << "and taken up as it is";
                continue;
            case Ends::again: {
                ASSERT_TRUE(ended) << ended.error().display();
                const std::string why = fmt::format("{} {} while cargo built there", named.string(), c.how);
                EXPECT_EQ(*ended, why);
                EXPECT_TRUE(check_build_trees(t.paths, 1)) << "nothing is noted, nor refused";
                // Built again, in the target emptied first: nothing there is found to be
                // rewritten, and what that build leaves is noted.
                auto again = TargetBuild::afresh(t.paths, why);
                ASSERT_TRUE(again) << again.error().display();
                EXPECT_TRUE(fs::is_empty(t.target));
                const auto warned = logs.named("home builder emptied its cargo target directory before building");
                ASSERT_EQ(warned.size(), 1u);
                EXPECT_EQ(warned[0]["reason"], why);
                testing::write_file(t.output, "cargo:rerun-if-changed=build.rs\n");
                const auto rebuilt = again->end();
                ASSERT_TRUE(rebuilt) << rebuilt.error().display();
                EXPECT_EQ(*rebuilt, std::nullopt);
                EXPECT_TRUE(TargetBuild::begin(t.paths)) << "noted";
                EXPECT_EQ(testing::read_file(t.output), "cargo:rerun-if-changed=build.rs\n");
                continue;
            }
            case Ends::refused:
                ASSERT_FALSE(ended);
                EXPECT_EQ(ended.error().display(),
                          fmt::format("{} was given another name or mode while cargo built there", named.string()));
                EXPECT_TRUE(TargetBuild::begin(t.paths)) << "nothing noted: the next build begins emptied";
                EXPECT_TRUE(fs::is_empty(t.target));
                continue;
        }
    }
}

TEST(TargetNote, EveryCrateSourceChangedWhileCargoBuiltIsLookedAtAndAnyRustcReadsHasTheBuildMadeAgain) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& home)> during;  // while cargo runs, the cargo home given
        std::string named;  // the file named, below the cargo home
        bool again;         // the build is made again at once
    };
    // A registry crate as cargo leaves it: its archive, its entry in the index and its
    // unpacked source. Walked in that order, and the first two are what an operator's
    // `chmod -R` through a share of the cargo home changes before it reaches the source.
    const std::string archive = "registry/cache/index-1/atkreg-0.1.0.crate";
    const std::string index = "registry/index/index-1/.cache/at/kr/atkreg";
    const std::string script = "registry/src/index-1/atkreg-0.1.0/build.rs";
    const std::string library = "registry/src/index-1/atkreg-0.1.0/src/lib.rs";
    const auto reopened = [](const fs::path& file) {
        test::chmod_to(file, 0666);
        test::chmod_to(file, 0644);
    };
    const auto rewritten = [](const fs::path& file) { testing::write_file(file, "// theirs\nfn main() {}\n"); };
    const std::vector<Case> cases{
        {"an archive opened to others and closed again, its unpacked build script rewritten",
         [&](const fs::path& home) {
             reopened(home / archive);
             rewritten(home / script);
         },
         archive, true},
        {"an index entry opened to others and closed again, the unpacked library rewritten",
         [&](const fs::path& home) {
             reopened(home / index);
             rewritten(home / library);
         },
         library, true},
        {"an index entry opened to others and closed again, nothing else",
         [&](const fs::path& home) { reopened(home / index); }, index, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture logs;
        BuiltTarget t;
        const fs::path home = t.paths.cargo_home();
        // A build that fetched and unpacked the crate, and the next one, which begins on it.
        auto fetched = TargetBuild::begin(t.paths);
        ASSERT_TRUE(fetched) << fetched.error().display();
        for (const auto& file : {archive, index}) testing::write_file(home / file, "genuine\n");
        for (const auto& file : {script, library}) testing::write_unpacked(home / file, "genuine\n");
        ASSERT_TRUE(fetched->end());
        auto build = TargetBuild::begin(t.paths);
        ASSERT_TRUE(build) << build.error().display();
        const std::string emptying = "home builder emptied its cargo home's crate sources before building";
        ASSERT_EQ(logs.named(emptying).size(), 0u) << "taken up as the last build left them";

        ASSERT_NO_FATAL_FAILURE(c.during(home));
        const auto ended = build->end();
        ASSERT_TRUE(ended) << ended.error().display();
        const std::string why = fmt::format("{} changed while cargo built", (home / c.named).string());
        EXPECT_EQ(*ended, c.again ? std::optional<std::string>(why) : std::nullopt);
        // The next build, this one made again or the one after, begins with the sources
        // emptied, cargo fetching and unpacking the crate anew.
        auto next = c.again ? TargetBuild::afresh(t.paths, why) : TargetBuild::begin(t.paths);
        ASSERT_TRUE(next) << next.error().display();
        EXPECT_FALSE(fs::exists(home / "registry"));
        const auto emptied = logs.named(emptying);
        ASSERT_EQ(emptied.size(), 1u);
        EXPECT_EQ(emptied[0]["directory"], (home / "registry").string());
        EXPECT_EQ(emptied[0]["reason"], why);
        if (c.again) {
            EXPECT_TRUE(fs::is_empty(t.target)) << "nothing this build made is taken up";
        }
    }
}

}  // namespace
}  // namespace morvane::host_core::builder
