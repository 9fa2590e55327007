// What the builder-loop's cargo builds from in its home, held from one walk to the next
// while it runs: cargo only adds there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "host_core/builder/tree/crate_sources.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A cargo home as cargo left it: a git dependency's database and its checkout of one
// revision, whose objects are hard links to the database's pack, and a registry's index,
// a crate's archive and the crate unpacked from it.
struct CargoHome {
    TempDir root;
    BuilderPaths paths{root / "work"};
    fs::path home = paths.cargo_home();
    fs::path pack = home / "git" / "db" / "dep-1a2b" / "objects" / "pack" / "pack-9f.pack";
    fs::path checkout = home / "git" / "checkouts" / "dep-1a2b" / "444c097";
    fs::path script = checkout / "build.rs";
    fs::path archive = home / "registry" / "cache" / "index.crates.io-6f17" / "serde-1.0.0.crate";
    fs::path crate = home / "registry" / "src" / "index.crates.io-6f17" / "serde-1.0.0";

    CargoHome() {
        EXPECT_TRUE(ensure_work_dirs(paths));
        testing::write_file(pack, "PACK");
        testing::write_file(home / "git" / "db" / "dep-1a2b" / "FETCH_HEAD", "444c097\n");
        fs::create_directories(checkout / ".git" / "objects" / "pack");
        fs::create_hard_link(pack, checkout / ".git" / "objects" / "pack" / "pack-9f.pack");
        testing::write_file(script, "fn main() {}\n");
        testing::write_file(checkout / ".cargo-ok", "");
        testing::write_file(home / "registry" / "index" / "index.crates.io-6f17" / ".cache" / "se" / "rd" / "serde", "1\n");
        testing::write_file(archive, "crate\n");
        testing::write_file(crate / "build.rs", "fn main() {}\n");
        testing::write_file(crate / "src" / "lib.rs", "pub fn f() {}\n");
    }
};

TEST(CrateSources, WhatCargoUnpackedIsFoundChangedAtTheNextWalkAndWhatItAddsIsNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    struct Case {
        const char* what;
        std::function<void(const CargoHome&)> arrange;
        // What the next walk finds, or none when the sources are held.
        std::function<std::optional<std::string>(const CargoHome&)> found;
    };
    // uid 65534 runs `attack` on a file through a shared copy of the cargo home (`{}` its path
    // in the copy), since removed.
    const auto through_copy = [](fs::path CargoHome::*file, std::string attack) {
        return [=](const CargoHome& h) {
            fs::permissions(h.root.path(), static_cast<fs::perms>(0755));
            testing::through_shared_copy(h.home, h.root / "share", h.*file, attack);
        };
    };
    const auto was = [](fs::path CargoHome::*file, std::string_view how) {
        return [=](const CargoHome& h) -> std::optional<std::string> {
            return fmt::format("crate source {} was {} since the builder-loop's last walk of them", (h.*file).string(), how);
        };
    };
    const std::vector<Case> cases{
        {"cargo unpacks a crate and checks out another revision of the git dependency, fetching into its database",
         [](const CargoHome& h) {
             testing::write_file(h.archive.parent_path() / "log-0.4.0.crate", "crate\n");
             testing::write_file(h.crate.parent_path() / "log-0.4.0" / "src" / "lib.rs", "pub fn g() {}\n");
             const fs::path next = h.checkout.parent_path() / "dab21e6";
             fs::create_directories(next / ".git" / "objects" / "pack");
             fs::create_hard_link(h.pack, next / ".git" / "objects" / "pack" / "pack-9f.pack");
             testing::write_file(next / "build.rs", "fn main() {}\n");
             testing::write_file(h.home / "git" / "db" / "dep-1a2b" / "FETCH_HEAD", "dab21e6\n");
             testing::write_file(h.home / "registry" / "index" / "index.crates.io-6f17" / ".cache" / "se" / "rd" / "serde",
                                 "2\n");
         },
         [](const CargoHome&) { return std::nullopt; }},
        {"a git dependency's build script rewritten through a copy since removed",
         through_copy(&CargoHome::script, "echo evil >> {}"), was(&CargoHome::script, "rewritten")},
        {"an unpacked crate's build script written through a descriptor kept open, its bytes as they were",
         [](const CargoHome& h) {
             const int kept = ::open((h.crate / "build.rs").c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(kept, 0);
             ASSERT_EQ(::pwrite(kept, "fn", 2, 0), 2);
             ::close(kept);
         },
         [](const CargoHome& h) -> std::optional<std::string> {
             return fmt::format("crate source {} was rewritten since the builder-loop's last walk of them",
                                (h.crate / "build.rs").string());
         }},
        {"a build script opened to others and closed again",
         [](const CargoHome& h) {
             test::chmod_to(h.script, 0666);
             test::chmod_to(h.script, 0644);
         },
         was(&CargoHome::script, "changed")},
        {"an archive removed", [](const CargoHome& h) { fs::remove(h.archive); }, was(&CargoHome::archive, "removed")},
        {"a build script with a name outside, in a copy that stays",
         [](const CargoHome& h) { fs::create_hard_link(h.script, h.root / "build.rs"); },
         [](const CargoHome& h) -> std::optional<std::string> {
             return fmt::format("unsafe builder file {} (has 2 names, 1 of them outside {})", h.script.string(),
                                (h.home / "git").string());
         }},
        {"a file of another user's added to an unpacked crate",
         [](const CargoHome& h) {
             testing::write_file(h.crate / "src" / "extra.rs", "");
             testing::shell(fmt::format("chown 65534 {}", (h.crate / "src" / "extra.rs").string()));
         },
         [](const CargoHome& h) -> std::optional<std::string> {
             return fmt::format("unsafe builder file {} (owned by uid 65534", (h.crate / "src" / "extra.rs").string());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CargoHome h;
        auto sources = CrateSources::walk(h.paths);
        ASSERT_TRUE(sources) << sources.error().display();
        ASSERT_NO_FATAL_FAILURE(c.arrange(h));
        const auto expected = c.found(h);
        const auto again = sources->again(h.paths);
        if (!expected) {
            EXPECT_TRUE(again) << again.error().display();
            // What cargo added is held from now on.
            fs::remove(h.crate.parent_path() / "log-0.4.0" / "src" / "lib.rs");
            const auto after = sources->again(h.paths);
            EXPECT_FALSE(after);
            continue;
        }
        ASSERT_FALSE(again);
        EXPECT_NE(again.error().display().find(*expected), std::string::npos) << again.error().display();
    }
}

// The sources emptied before the builder-loop starts again: cargo's git and registry go,
// whatever is in them, and the rest of its home (the settings' copies) stays.
TEST(CrateSources, EmptyingRemovesGitAndRegistryOnly) {
    CargoHome h;
    testing::write_file(h.home / "config.toml", "[build]\njobs = 2\n");
    testing::LogCapture logs;
    ASSERT_TRUE(empty_crate_sources(h.paths, "crate source X was rewritten"));
    EXPECT_FALSE(fs::exists(h.home / "git"));
    EXPECT_FALSE(fs::exists(h.home / "registry"));
    EXPECT_EQ(testing::read_file(h.home / "config.toml"), "[build]\njobs = 2\n");
    EXPECT_EQ(logs.named("home builder emptied its cargo home's crate sources before starting its builder-loop").size(), 2u);
    const auto walked = CrateSources::walk(h.paths);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->size(), 0u);
    EXPECT_TRUE(empty_crate_sources(h.paths, "again"));
}

}  // namespace
}  // namespace morvane::host_core::builder
