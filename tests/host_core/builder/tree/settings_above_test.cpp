// What another user (uid 65534) left above the work directory while a directory there was
// open to everyone, found after it was closed again.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_core/builder/tree/settings_above.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using morvane::test::chmod_to;

struct Left {
    const char* what;
    const char* script;   // run in D, as root, before D is checked
    const char* refused;  // the entry named, below D, and what is wrong; empty: accepted
};

TEST(SettingsAbove, WhatAnotherUserLeftAboveTheWorkDirectoryIsRefusedNamingItAndItsOwner) {
    const Left cases[] = {
        {"a cargo directory of theirs", "mkdir .cargo && chown 65534 .cargo", ".cargo is owned by uid 65534"},
        {"their cargo setting in root's cargo directory",
         "mkdir .cargo && echo '[build]' > .cargo/config.toml && chown 65534 .cargo/config.toml",
         ".cargo/config.toml is owned by uid 65534"},
        {"deep in root's cargo directory, writable by others",
         "mkdir -p .cargo/a/b && touch .cargo/a/b/c && chmod 0666 .cargo/a/b/c",
         ".cargo/a/b/c can be written by group or others (mode 0666)"},
        {"a toolchain file of theirs", "echo '[toolchain]' > rust-toolchain.toml && chown 65534 rust-toolchain.toml",
         "rust-toolchain.toml is owned by uid 65534"},
        {"a legacy toolchain file of theirs", "echo stable > rust-toolchain && chown 65534 rust-toolchain",
         "rust-toolchain is owned by uid 65534"},
        {"a git repository everyone may write", "mkdir .git && chmod 0777 .git",
         ".git can be written by group or others (mode 0777)"},
        {"a workspace manifest of theirs", "touch Cargo.toml && chown 65534 Cargo.toml", "Cargo.toml is owned by uid 65534"},
        {"root's link to a cargo directory of theirs", "mkdir ../theirs && chown 65534 ../theirs && ln -s ../theirs .cargo",
         ".cargo leads to a file owned by uid 65534"},
        {"root's own settings", "mkdir .cargo && echo '[build]' > .cargo/config.toml && echo stable > rust-toolchain", ""},
        {"nothing", "true", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir root;
        const fs::path d = root / "D";
        fs::create_directories(d);
        testing::shell(fmt::format("cd {} && {}", d.string(), c.script));
        // The work directory is not there yet: what is above it is checked all the same.
        auto checked = check_settings_above(d / "work");
        if (*c.refused == '\0') {
            EXPECT_TRUE(checked) << checked.error().display();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(), fmt::format("unsafe builder directory {} ({}/{})", (d / "work").string(),
                                                         d.string(), c.refused));
    }
}

// The work directory reached through a link: the directories it really lies in hold
// settings too, and they are named by their own path. uid 65534 filled "real" while it
// was open to everyone; the operator then closed it and linked to a directory below it.
TEST(SettingsAbove, WhatLiesAboveTheDirectoryALinkLeadsToIsRefusedNamingItsRealPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testing::TempDir root;
    const fs::path real = root / "real";
    fs::create_directories(real);
    testing::write_script(root / "plant.sh", fmt::format("#!/bin/sh\nset -e\nmkdir -p {0}/tc/bin\n"
                                                         "printf '[toolchain]\\npath = \\\"{0}/tc\\\"\\n' > {0}/rust-toolchain.toml\n",
                                                         real.string()));
    chmod_to(root / "plant.sh", 0755);
    chmod_to(root.path(), 0755);
    chmod_to(real, 01777);
    testing::shell("/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + (root / "plant.sh").string());
    fs::create_directories(real / "deep");
    chmod_to(real, 0755);
    fs::create_directory_symlink(real / "deep", root / "link");
    ASSERT_TRUE(fs::exists(real / "rust-toolchain.toml"));
    const struct {
        const char* what;
        fs::path work_dir;
    } cases[] = {
        {"the work directory below the link", root / "link" / "work"},
        {"the link itself", root / "link"},
        {"a work directory not made yet below the link", root / "link" / "not-yet" / "work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(real / "deep" / "work");
        auto checked = check_settings_above(c.work_dir);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(), fmt::format("unsafe builder directory {} ({}/rust-toolchain.toml is owned "
                                                         "by uid 65534)",
                                                         c.work_dir.string(), real.string()));
    }
    // Taken away, nothing is left to refuse.
    fs::remove(real / "rust-toolchain.toml");
    auto checked = check_settings_above(root / "link" / "work");
    EXPECT_TRUE(checked) << checked.error().display();
}

// Root's own closed settings above the work directory (a directory of root's holding the
// work directory, or the home whose ~/.cargo cargo's walk up reaches) name what cargo and
// rustup run: a linker, a toolchain of another user's. What they name is held to what a
// kept setting may name; root's own and ordinary ones pass.
TEST(SettingsAbove, WhatRootsSettingsAboveTheWorkDirectoryNameIsHeldToTheRuleOfKeptSettings) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    testing::TempDir root;
    chmod_to(root.path(), 0755);
    const fs::path theirs = root / "theirs";
    fs::create_directories(theirs / "tc" / "bin");
    testing::write_script(theirs / "cc", "#!/bin/sh\n");
    testing::write_script(theirs / "tc" / "bin" / "cargo", "#!/bin/sh\n");
    testing::shell(fmt::format("chown -R 65534:65534 {}", theirs.string()));
    const std::string t = theirs.string();
    const std::string their_cc = fmt::format("names {0}/cc: {0} is owned by uid 65534; keep the file in a directory of "
                                             "root; or remove the setting",
                                             t);
    const std::string their_tc = fmt::format("names {0}/tc: {0} is owned by uid 65534; keep the file in a directory of "
                                             "root; or remove the setting",
                                             t);
    struct Case {
        const char* what;
        std::string file;  // below D
        std::string text;
        std::string refused;  // after "the setting "; empty: accepted
    };
    const Case cases[] = {
        {"a linker of theirs", ".cargo/config.toml", fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"{}/cc\"\n", t),
         fmt::format("target.x86_64-unknown-linux-gnu.linker of {{}} {}", their_cc)},
        {"a linker glued to a flag, in the older file", ".cargo/config",
         fmt::format("[build]\nrustflags = [\"-C\", \"link-arg=-fuse-ld={}/cc\"]\n", t),
         fmt::format("build.rustflags[1] of {{}} {}", their_cc)},
        {"a toolchain of theirs", "rust-toolchain.toml", fmt::format("[toolchain]\npath = \"{}/tc\"\n", t),
         fmt::format("toolchain.path of {{}} {}", their_tc)},
        {"a toolchain of theirs, in the older one-line file", "rust-toolchain", fmt::format("{}/tc\n", t),
         fmt::format("toolchain of {{}} {}", their_tc)},
        {"an include", ".cargo/config.toml", "include = [\"more.toml\"]\n",
         "include of {0} has cargo read other settings files, which are not checked; write their settings in {0} "
         "itself, or remove the setting"},
        {"root's ordinary settings", ".cargo/config.toml",
         "[build]\njobs = 2\n[target.x86_64-unknown-linux-gnu]\nlinker = \"clang\"\nrustflags = [\"-C\", "
         "\"link-arg=-fuse-ld=lld\"]\n",
         ""},
        {"a channel", "rust-toolchain.toml", "[toolchain]\nchannel = \"1.95\"\ncomponents = [\"clippy\"]\n", ""},
        {"a channel in the older file", "rust-toolchain", "stable\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        chmod_to(dir.path(), 0755);
        const fs::path d = dir / "D";
        testing::write_file(d / c.file, c.text);
        const fs::path file = d / c.file;
        auto checked = check_settings_above(d / "work");
        if (c.refused.empty()) {
            EXPECT_TRUE(checked) << checked.error().display();
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(),
                  fmt::format("unsafe builder directory {} (the setting {})", (d / "work").string(),
                              fmt::format(fmt::runtime(c.refused), file.string())));
    }
}

}  // namespace
}  // namespace morvane::host_core::builder
