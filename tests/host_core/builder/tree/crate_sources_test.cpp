// What the builder-loop's cargo builds from in its home, held from one walk to the next
// while it runs: cargo only adds there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <functional>
#include <optional>
#include <thread>

#include "host_core/builder/tree/crate_sources.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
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
        testing::write_unpacked(crate / "build.rs", "fn main() {}\n");
        testing::write_unpacked(crate / "src" / "lib.rs", "pub fn f() {}\n");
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
             testing::write_unpacked(h.crate.parent_path() / "log-0.4.0" / "src" / "lib.rs", "pub fn g() {}\n");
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
        {"a crate cargo unpacked since, opened to others and closed again later than cargo makes a file",
         [](const CargoHome& h) {
             const fs::path crate = h.crate.parent_path() / "log-0.4.0";
             testing::write_file(crate / "build.rs", "fn main() {}\n");
             std::this_thread::sleep_for(CARGO_MAKING + 100ms);
             test::chmod_to(crate / "build.rs", 0666);
             test::chmod_to(crate / "build.rs", 0644);
         },
         [](const CargoHome& h) -> std::optional<std::string> {
             return fmt::format("crate source {} was changed after cargo made it",
                                (h.crate.parent_path() / "log-0.4.0" / "build.rs").string());
         }},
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

// What the kernel keeps of a file, as a walk sees it, at `path` below `home`.
SeenEntry entry_below(const fs::path& home, const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat((home / path).c_str(), &info), 0) << path;
    SeenEntry entry;
    entry.path = path;
    entry.mode = info.st_mode;
    entry.ino = info.st_ino;
    return entry;
}

// Gives `file` the time of writing an archive gave it, as cargo does unpacking a crate.
void give_archive_time(const fs::path& file) {
    const struct timeval times[2] = {{1153704088, 0}, {1153704088, 0}};
    ASSERT_EQ(::utimes(file.c_str(), times), 0);
}

// Files of a checkout, of an unpacked crate and of a crate cargo is still unpacking, each
// made as cargo makes it, then some changed later than cargo makes a file, all judged
// when everything is done.
TEST(CargoMade, AFileChangedAfterCargoMadeItIsFoundByItsTimes) {
    TempDir root;
    const fs::path home = root / "cargo";
    const std::string checkout = "git/checkouts/dep-1a2b/444c097";
    const std::string checking_out = "git/checkouts/big-9f8e/17d20c4";
    const std::string crate = "registry/src/index.crates.io-6f17/serde-1.0.0";
    const std::string unpacking = "registry/src/index.crates.io-6f17/log-0.4.0";
    struct statx probe {};
    testing::write_file(home / "probe", "");
    if (::statx(AT_FDCWD, (home / "probe").c_str(), 0, STATX_BTIME, &probe) != 0 || (probe.stx_mask & STATX_BTIME) == 0) {
        GTEST_SKIP() << "the file system keeps no birth times";
    }
    const auto write = [&](const std::string& path, const char* text = "fn main() {}\n") {
        testing::write_file(home / path, text);
    };
    const auto unpack = [&](const std::string& path) {
        write(path);
        give_archive_time(home / path);
    };
    const auto open_and_close = [&](const std::string& path) {
        test::chmod_to(home / path, 0666);
        test::chmod_to(home / path, 0644);
    };
    struct Case {
        const char* what;
        std::string path;
        std::function<void()> made;   // as cargo makes it, in the order of the cases
        std::function<void()> later;  // later than cargo makes a file, in the same order
        std::optional<std::string_view> found;
    };
    const auto nothing = [] {};
    const std::vector<Case> cases{
        {"a checkout's file made and left", checkout + "/build.rs", [&] { write(checkout + "/build.rs"); }, nothing,
         std::nullopt},
        {"a checkout's file opened to others and closed again", checkout + "/src/lib.rs",
         [&] { write(checkout + "/src/lib.rs"); }, [&] { open_and_close(checkout + "/src/lib.rs"); },
         "changed after cargo made it"},
        {"a checkout's file given another name, taken away again", checkout + "/Cargo.toml",
         [&] { write(checkout + "/Cargo.toml"); },
         [&] {
             fs::create_hard_link(home / checkout / "Cargo.toml", root / "link");
             fs::remove(root / "link");
         },
         "changed after cargo made it"},
        {"a checkout's file written", checkout + "/src/more.rs", [&] { write(checkout + "/src/more.rs"); },
         [&] { write(checkout + "/src/more.rs", "pub fn f() {}\n"); }, "changed after cargo made it"},
        {"a file of the checkout's git directory opened to others", checkout + "/.git/config",
         [&] {
             write(checkout + "/.git/config");
             write(checkout + "/.cargo-ok", "");
         },
         [&] { open_and_close(checkout + "/.git/config"); }, std::nullopt},
        // Older cargos (Debian's 1.65) check a git dependency's submodules out after they
        // make the checkout's .cargo-ok.
        {"a submodule's file checked out after the checkout's .cargo-ok", checkout + "/vendor/x.c", nothing,
         [&] {
             std::this_thread::sleep_for(20ms);
             write(checkout + "/vendor/x.c", "int x;\n");
         },
         std::nullopt},
        // A checkout's file changed while git went on checking out others, before .cargo-ok.
        {"a checkout's file opened to others and closed before the checkout ended", checking_out + "/build.rs",
         [&] { write(checking_out + "/build.rs"); },
         [&] {
             open_and_close(checking_out + "/build.rs");
             std::this_thread::sleep_for(20ms);
             write(checking_out + "/.cargo-ok", "");
         },
         "changed after cargo made it"},
        {"a crate's file at its archive's time, left", crate + "/build.rs", [&] { unpack(crate + "/build.rs"); }, nothing,
         std::nullopt},
        {"a crate's file written at once after cargo made it", crate + "/src/lib.rs",
         [&] {
             unpack(crate + "/src/lib.rs");
             std::this_thread::sleep_for(20ms);
             write(crate + "/src/lib.rs", "pub fn f() {}\n");
         },
         nothing, "rewritten after cargo made it"},
        // Newer cargos give the manifest its time as they finish the crate, then make
        // .cargo-ok.
        {"a crate's manifest given its time as cargo finishes the crate", crate + "/Cargo.toml",
         [&] { write(crate + "/Cargo.toml"); },
         [&] {
             give_archive_time(home / crate / "Cargo.toml");
             write(crate + "/.cargo-ok", "{\"v\":1}");
         },
         std::nullopt},
        {"a crate's .cargo-ok", crate + "/.cargo-ok", nothing, nothing, std::nullopt},
        {"a file made in a crate after cargo finished it", crate + "/src/extra.rs", nothing,
         [&] {
             std::this_thread::sleep_for(20ms);
             write(crate + "/src/extra.rs");
         },
         "made after cargo finished unpacking there"},
        {"a file of a crate cargo is unpacking, left", unpacking + "/build.rs", [&] { unpack(unpacking + "/build.rs"); },
         nothing, std::nullopt},
        {"a file of a crate cargo is unpacking, opened to others and closed again", unpacking + "/src/lib.rs",
         [&] { unpack(unpacking + "/src/lib.rs"); }, [&] { open_and_close(unpacking + "/src/lib.rs"); },
         "changed after cargo made it"},
    };
    for (const auto& c : cases) c.made();
    std::this_thread::sleep_for(CARGO_MAKING + 100ms);
    for (const auto& c : cases) c.later();
    CargoMade made(home);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(made.changed(entry_below(home, c.path)), c.found);
    }
    // A directory is never judged: cargo adds to it.
    test::chmod_to(home / checkout, 0777);
    test::chmod_to(home / checkout, 0755);
    EXPECT_EQ(made.changed(entry_below(home, checkout)), std::nullopt);
}

// The sources emptied before the builder-loop starts again: cargo's git and registry go,
// whatever is in them, and the rest of its home (the settings' copies) stays.
TEST(CrateSources, EmptyingRemovesGitAndRegistryOnly) {
    CargoHome h;
    testing::write_file(h.home / "config.toml", "[build]\njobs = 2\n");
    testing::LogCapture logs;
    ASSERT_TRUE(empty_crate_sources(h.paths, EmptiedFor::builder_loop, "crate source X was rewritten"));
    EXPECT_FALSE(fs::exists(h.home / "git"));
    EXPECT_FALSE(fs::exists(h.home / "registry"));
    EXPECT_EQ(testing::read_file(h.home / "config.toml"), "[build]\njobs = 2\n");
    EXPECT_EQ(logs.named("home builder emptied its cargo home's crate sources before starting its builder-loop").size(), 2u);
    const auto walked = CrateSources::walk(h.paths);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->size(), 0u);
    EXPECT_TRUE(empty_crate_sources(h.paths, EmptiedFor::builder_loop, "again"));
}

}  // namespace
}  // namespace morvane::host_core::builder
