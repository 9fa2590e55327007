// What a kept setting of git's or cargo's names, and what of it another user could have
// written.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host_core/builder/tree/kept_settings.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

TEST(KeptSettings, EveryAbsolutePathAValueNamesIsFoundAndNothingElse) {
    struct Case {
        const char* value;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {"/usr/bin/gh", {"/usr/bin/gh"}},
        // gh auth setup-git, with gh of a Homebrew of another user's.
        {"!/home/linuxbrew/.linuxbrew/bin/gh auth git-credential", {"/home/linuxbrew/.linuxbrew/bin/gh"}},
        {"ssh -i /root/.ssh/deploy -o UserKnownHostsFile=/root/.ssh/known", {"/root/.ssh/deploy", "/root/.ssh/known"}},
        {"link-arg=/opt/tc/crt1.o", {"/opt/tc/crt1.o"}},
        {"'/opt/my tools/cc' \"--sysroot=/opt/my root\"", {"/opt/my tools/cc", "/opt/my root"}},
        {"/usr/lib:/opt/theirs/lib", {"/usr/lib", "/opt/theirs/lib", "/usr/lib:/opt/theirs/lib"}},
        {"/opt/my tools/cc", {"/opt/my", "/opt/my tools/cc"}},
        {"LD_PRELOAD=/opt/theirs/x.so make", {"/opt/theirs/x.so"}},
        {"file:///srv/git/index", {"/srv/git/index"}},
        {"~root/bin/helper", {"/root/bin/helper"}},
        // Nothing: names looked up on the checked path, the daemon's own home, URLs,
        // flags, numbers.
        {"gh auth git-credential", {}},
        {"~/bin/helper", {}},
        {"~no-such-user-here/bin/helper", {}},
        {"https://github.com/morvane/morvane.git", {}},
        {"sparse+https://index.crates.io/", {}},
        {"ssh://git@git.example.net:2222/r.git", {}},
        {"-C opt-level=3", {}},
        {"cache --timeout=3600", {}},
        {"524288000", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(named_paths(c.value), c.paths) << c.value;
    }
}

// Each thing a setting can name, where it is refused and where it passes, for git's
// settings and cargo's: a file, a directory, nothing yet, and the way to each.
TEST(KeptSettings, WhatAnotherUserCouldWriteIsRefusedNamingTheSettingTheFileAndWhy) {
    TempDir dir;
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    const fs::path own = dir / "own";  // closed
    const fs::path open = dir / "open";  // as /tmp
    fs::create_directories(own / "sources");
    fs::create_directories(open);
    fs::permissions(open, static_cast<fs::perms>(01777));
    testing::write_script(own / "cc", "#!/bin/sh\n");
    testing::write_file(own / "shared-ca.pem", "");
    fs::permissions(own / "shared-ca.pem", static_cast<fs::perms>(0666));
    fs::create_directories(open / "vendor");
    fs::permissions(open / "vendor", static_cast<fs::perms>(0777));
    const std::string d = dir.path().string();
    struct Case {
        const char* what;
        bool cargo;
        std::string text;
        std::string refusal;  // empty: passes
    };
    const Case cases[] = {
        {"a linker of the daemon's user's", true, fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"{}/own/cc\"\n", d),
         ""},
        {"a program of the daemon's user's as the first word of a git command", false,
         fmt::format("[credential]\n\thelper = !{}/own/cc get\n", d), ""},
        {"a source directory that is the daemon's user's", true, fmt::format("[source.v]\ndirectory = \"{}/own/sources\"\n", d),
         ""},
        {"a target directory not made yet in a closed directory", true, fmt::format("[build]\ntarget-dir = \"{}/own/t\"\n", d),
         ""},
        {"git's setting that names nothing", false, "[core]\n\thooksPath = /dev/null\n", ""},
        {"a file others may write", false, fmt::format("[http]\n\tsslCAInfo = {}/own/shared-ca.pem\n", d),
         fmt::format("the setting http.sslcainfo of F names {0}/own/shared-ca.pem: {0}/own/shared-ca.pem is owned by "
                     "uid {1} with mode 0666; only a file of {2} that group and others cannot write is trusted; check "
                     "what it holds, then run `chmod go-w {0}/own/shared-ca.pem`; or remove the setting",
                     d, ::geteuid(), ::geteuid() == 0 ? "root" : fmt::format("root or uid {}", ::geteuid()))},
        {"a program in a flag, in an array", true, fmt::format("[build]\nrustflags = [\"-C\", \"link-arg={}/open/x.o\"]\n", d),
         fmt::format("the setting build.rustflags[1] of F names {0}/open/x.o: {0}/open/x.o is not there, and {0}/open "
                     "can be written by group or others (mode 1777), where others may make it; or remove the setting",
                     d)},
        {"a directory others may add to", true,
         fmt::format("[source.v]\ndirectory = \"{}/open/vendor\"\n", d),
         fmt::format("the setting source.v.directory of F names {0}/open/vendor: {0}/open/vendor can be written by "
                     "group or others (mode 0777); check what it holds, then run `chmod go-w {0}/open/vendor`; or "
                     "remove the setting",
                     d)},
        {"a program below a directory others may write", false,
         fmt::format("[core]\n\tsshCommand = {}/open/vendor/ssh -v\n", d),
         fmt::format("the setting core.sshcommand of F names {0}/open/vendor/ssh: {0}/open/vendor can be written by "
                     "group or others (mode 0777); run `chmod go-w {0}/open/vendor`; or remove the setting",
                     d)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto checked = c.cargo ? check_cargo_settings(c.text, "F") : check_git_settings(c.text, "F");
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().display();
        } else {
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().display(), c.refusal);
        }
    }
}

// A program of another user's in a directory of root's is refused; the same path as a
// token, or in a header git sends, is no path.
TEST(KeptSettings, AnotherUsersProgramIsRefusedAndATokenIsNoPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir;
    fs::permissions(dir.path(), static_cast<fs::perms>(0755));
    const fs::path theirs = dir / "theirs";
    fs::create_directories(theirs);
    testing::write_script(theirs / "rustc", "#!/bin/sh\n");
    fs::permissions(theirs / "rustc", static_cast<fs::perms>(0755));
    test::give_away(theirs / "rustc");
    const auto refused = check_cargo_settings(fmt::format("[build]\nrustc = \"{}\"\n", (theirs / "rustc").string()), "F");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              fmt::format("the setting build.rustc of F names {0}: {0} is owned by uid 65534 with mode 0755; only a "
                          "file of root that group and others cannot write is trusted; check what it holds, then run "
                          "`chown root {0}`; or remove the setting",
                          (theirs / "rustc").string()));
    EXPECT_TRUE(check_cargo_settings(fmt::format("[registries.mine]\ntoken = \"{}\"\n", (theirs / "rustc").string()), "F"));
    EXPECT_TRUE(check_git_settings(fmt::format("[http \"https://git.example.net/\"]\n\textraHeader = {}\n",
                                               (theirs / "rustc").string()),
                                   "F"));
}

TEST(KeptSettings, AFileNeitherToolWouldReadIsNamed) {
    const auto cargo = check_cargo_settings("[build\nrustc = 1\n", "F");
    ASSERT_FALSE(cargo.has_value());
    EXPECT_TRUE(cargo.error().display().starts_with("read F: line 1: ")) << cargo.error().display();
    const auto git = check_git_settings("[core]\n\thooksPath = \"open\n", "F");
    ASSERT_FALSE(git.has_value());
    EXPECT_EQ(git.error().display(), "read F: line 2: a quoted value is not closed");
}

}  // namespace
}  // namespace morvane::host_core::builder
