// What another user (uid 65534) left above the work directory while a directory there was
// open to everyone, found after it was closed again.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_core/builder/tree/settings_above.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;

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

}  // namespace
}  // namespace morvane::host_core::builder
