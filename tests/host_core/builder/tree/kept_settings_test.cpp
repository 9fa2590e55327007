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
        // A quoted word may be a nested shell's command line: its blanks end a path too.
        {"'/opt/my tools/cc' \"--sysroot=/opt/my root\"", {"/opt/my", "/opt/my tools/cc", "/opt/my root"}},
        {"/usr/lib:/opt/theirs/lib", {"/usr/lib", "/opt/theirs/lib", "/usr/lib:/opt/theirs/lib"}},
        {"/opt/my tools/cc", {"/opt/my", "/opt/my tools/cc"}},
        {"LD_PRELOAD=/opt/theirs/x.so make", {"/opt/theirs/x.so"}},
        {"file:///srv/git/index", {"/srv/git/index"}},
        {"~root/bin/helper", {"/root/bin/helper"}},
        // A path after a second "=", glued to a flag, in a flag's ',' list, at any depth.
        {"link-arg=-fuse-ld=/opt/theirs/mold", {"/opt/theirs/mold"}},
        {"link-arg=-B/opt/theirs/bin", {"/opt/theirs/bin"}},
        {"-L/opt/theirs/lib", {"/opt/theirs/lib"}},
        {"-O2 -I/opt/inc -isystem/opt/sys -B/opt/theirs/bin", {"/opt/inc", "/opt/sys", "/opt/theirs/bin"}},
        {"-Clink-arg=-Wl,-rpath,/opt/a,-rpath,/opt/b", {"/opt/a", "/opt/b", "/opt/a,-rpath", "/opt/a,-rpath,/opt/b"}},
        {"--config=target.x.linker='/opt/theirs/cc'", {"/opt/theirs/cc"}},
        // A path glued to a shell's operator, or inside a nested shell's command line.
        {"!true;/opt/theirs/gh auth", {"/opt/theirs/gh"}},
        {"!false||/opt/theirs/gh", {"/opt/theirs/gh"}},
        {"!exec 2>/dev/null;/opt/theirs/gh", {"/dev/null", "/opt/theirs/gh", "/dev/null;/opt/theirs/gh"}},
        {"!sh -c 'exec /opt/theirs/gh \"$@\"' -", {"/opt/theirs/gh", "/opt/theirs/gh \"$@\""}},
        {"!git log --oneline | fzf < /dev/tty | cut -f1", {"/dev/tty"}},
        {"url=file:///srv/git/mirror", {"/srv/git/mirror"}},
        // Nothing: names looked up on the checked path, the daemon's own home, URLs,
        // flags, numbers.
        {"gh auth git-credential", {}},
        {"~/bin/helper", {}},
        {"~no-such-user-here/bin/helper", {}},
        {"https://github.com/morvane/morvane.git", {}},
        {"sparse+https://index.crates.io/", {}},
        {"ssh://git@git.example.net:2222/r.git", {}},
        {"-C opt-level=3", {}},
        {"-Ctarget-cpu=native", {}},
        {"git@github.com:morvane/morvane.git", {}},
        {"format:%Y/%m/%d", {}},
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
        // mold's own recipe for Rust, and the compiler's program prefix cc is given by a
        // build script, with the program below a directory others may write.
        {"a linker glued to a flag after a second =", true,
         fmt::format("[target.x86_64-unknown-linux-gnu]\nlinker = \"clang\"\nrustflags = [\"-C\", "
                     "\"link-arg=-fuse-ld={}/open/vendor/mold\"]\n",
                     d),
         fmt::format("the setting target.x86_64-unknown-linux-gnu.rustflags[1] of F names {0}/open/vendor/mold: "
                     "{0}/open/vendor can be written by group or others (mode 0777); run `chmod go-w {0}/open/vendor`; "
                     "or remove the setting",
                     d)},
        {"a program prefix glued to -B in a compiler's flags", true, fmt::format("[env]\nCFLAGS = \"-O2 -B{}/open/vendor\"\n", d),
         fmt::format("the setting env.CFLAGS of F names {0}/open/vendor: {0}/open/vendor can be written by group or "
                     "others (mode 0777); check what it holds, then run `chmod go-w {0}/open/vendor`; or remove the "
                     "setting",
                     d)},
        {"a program after a quoted ; of a git command", false,
         fmt::format("[credential]\n\thelper = \"!true;{}/open/vendor/gh get\"\n", d),
         fmt::format("the setting credential.helper of F names {0}/open/vendor/gh: {0}/open/vendor can be written by "
                     "group or others (mode 0777); run `chmod go-w {0}/open/vendor`; or remove the setting",
                     d)},
        // An insteadOf base is a subsection's name: git fetches from it in the URL's place.
        {"a repository named by an insteadOf base", false,
         fmt::format("[url \"file://{}/open/vendor/\"]\n\tinsteadOf = https://example.net/\n", d),
         fmt::format("the setting url.file://{0}/open/vendor/ of F names {0}/open/vendor/: {0}/open/vendor can be "
                     "written by group or others (mode 0777); check what it holds, then run `chmod go-w "
                     "{0}/open/vendor`; or remove the setting",
                     d)},
        // What a shell runs that cannot be read off the text, whatever it names.
        {"a command's output as a program", false, "[uploadpack]\n\tpackObjectsHook = \"$(brew --prefix)/bin/hook\"\n",
         "the setting uploadpack.packobjectshook of F holds $(, and a shell may run it: cannot tell what it runs; "
         "write out what it stands for, or remove the setting"},
        {"backticks", false, "[credential]\n\thelper = !`brew --prefix`/bin/gh auth git-credential\n",
         "the setting credential.helper of F holds `, and a shell may run it: cannot tell what it runs; write out what "
         "it stands for, or remove the setting"},
        {"a default of a variable", false, "[core]\n\tsshCommand = ${SSH:-ssh} -v\n",
         "the setting core.sshcommand of F holds ${, and a shell may run it: cannot tell what it runs; write out what "
         "it stands for, or remove the setting"},
        {"eval", false, "[credential]\n\thelper = \"!eval \\\"$SHELLENV\\\" && gh auth git-credential\"\n",
         "the setting credential.helper of F holds eval, and a shell may run it: cannot tell what it runs; write out "
         "what it stands for, or remove the setting"},
        {"a nested shell's two commands", false, "[core]\n\tsshCommand = \"sh -c 'true; ssh \\\"$@\\\"' -\"\n",
         "the setting core.sshcommand of F holds a quoted \";\", and a shell may run it: cannot tell what it runs; "
         "write out what it stands for, or remove the setting"},
        // A pattern the shell expands, past any check, into a directory of another user's.
        {"a hook below a pattern", false, fmt::format("[uploadpack]\n\tpackObjectsHook = {}/*/bin/hook\n", d),
         fmt::format("the setting uploadpack.packobjectshook of F names {}/*/bin/hook, whose \"*\" a shell may expand "
                     "into other names: cannot tell what it runs; write out the path, or remove the setting",
                     d)},
        {"a helper below a list", false, fmt::format("[credential]\n\thelper = !{}/{{own,open}}/gh get\n", d),
         fmt::format("the setting credential.helper of F names {}/{{own, whose \"{{\" a shell may expand into other "
                     "names: cannot tell what it runs; write out the path, or remove the setting",
                     d)},
        // Ordinary settings. No git of the builder's runs an alias: githowto's hist and a
        // branch clean-up pass, though a shell would run the second.
        {"githowto's hist", false, "[alias]\n\thist = log --pretty=format:\\\"%h %ad | %s%d [%an]\\\" --graph --date=short\n", ""},
        {"a clean-up alias", false,
         "[alias]\n\tcleanup = \"!git branch --merged | grep -v '\\\\*\\\\|main\\\\|master' | xargs -n 1 git branch -d\"\n", ""},
        {"an alias reading the terminal", false, "[alias]\n\tpick = !git log --oneline | fzf < /dev/tty | cut -d' ' -f1\n", ""},
        {"a helper with a flag and a credential URL", false,
         "[credential \"https://git.example.net\"]\n\thelper = cache --timeout=3600\n[url \"git@github.com:\"]\n"
         "\tpushInsteadOf = https://github.com/\n",
         ""},
        {"rustc's flags, an index and numbers", true,
         "[build]\njobs = 4\nrustflags = [\"-C\", \"opt-level=3\", \"-Ctarget-cpu=native\"]\n[registries.x]\nindex = "
         "\"sparse+https://index.crates.io/\"\n",
         ""},
        {"cargo's values are not run by a shell", true, "[env]\nGREETING = \"$(hello) ${x}\"\n", ""},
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
