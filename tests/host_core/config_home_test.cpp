// The home directory the daemon reads from and hands its children: one another user
// (uid 65534) could write in, or reach it through, is refused naming what is wrong and its
// mend, and the user database's home is never taken in its place.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "host_core/config/config.hpp"
#include "host_core/config_env.hpp"

namespace morvane::host_core::config {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::ScratchDir;

// Ownership is handed to this uid with lchown and chown, which only root may do, so the tests
// below skip when not run as root.
constexpr uid_t NOBODY = 65534;

// Each case builds its tree in a fresh scratch directory, puts the resulting path in HOME and
// compares the whole refusal text, so the wording of every message is fixed here too.
TEST(CheckedHome, AHomeAnotherUserCouldWriteInOrReachItThroughIsRefusedNamingItsMend) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // Starts with "; " and ends with ": " so that it can stand between the fault and its mend in
    // the expected texts below.
    const std::string why = "; the daemon and the programs it starts (git, cargo, rustup, docker) read settings there, "
                            "so it must be root's and closed to writes of group and others: ";
    const std::string elsewhere = "set HOME to a directory of root's that group and others cannot write";
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& base)> make;  // gives the HOME value
        std::string refusal;  // {0}: the base directory; empty: accepted
    };
    // Parents that create_directories makes on the way keep its default mode; only the last
    // directory gets the given mode and owner. The mode is set with chmod because one given at
    // creation would be cut down by the umask.
    const auto dir = [](const fs::path& path, mode_t mode, uid_t owner = 0) {
        fs::create_directories(path);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0);
        return path;
    };
    // The first and third cases share a sticky, world-writable parent and differ only in whether h
    // exists: once it is there, root's and closed, nobody else can replace it, but while it is
    // missing anybody could create it.
    const Case cases[] = {
        {"the user's own, closed, below a sticky directory",
         [&](const fs::path& b) { return dir(dir(b / "tmp", 01777) / "h", 0700); }, ""},
        {"not there yet, in a closed directory", [&](const fs::path& b) { return dir(b / "closed", 0755) / "h" / "h"; },
         ""},
        // Another user could make it there, with their .gitconfig, between a check and a use.
        {"not there yet, in a sticky directory", [&](const fs::path& b) { return dir(b / "tmp", 01777) / "h"; },
         "HOME {0}/tmp/h is refused: {0}/tmp/h is not there, and {0}/tmp can be written by group or others (mode 1777), "
         "where others may make it" +
             why + "run `mkdir -m 700 {0}/tmp/h` before another user makes it, or " + elsewhere},
        {"a sticky directory itself", [&](const fs::path& b) { return dir(b / "tmp", 01777); },
         "HOME {0}/tmp is refused: {0}/tmp can be written by group or others (mode 1777)" + why +
             "run `chmod go-w {0}/tmp`, or " + elsewhere},
        {"another user's", [&](const fs::path& b) { return dir(b / "h", 0755, NOBODY); },
         "HOME {0}/h is refused: {0}/h is owned by uid 65534" + why + elsewhere},
        {"through another user's link", [&](const fs::path& b) {
             // The link's target is root's own and closed, so the owner of the link is the only
             // thing left to refuse.
             dir(b / "h", 0700);
             fs::create_directory_symlink(b / "h", b / "link");
             // lchown changes the link itself; chown would follow it and give away the target
             // instead.
             EXPECT_EQ(::lchown((b / "link").c_str(), NOBODY, NOBODY), 0);
             return b / "link";
         },
         "HOME {0}/link is refused: {0}/link is a symbolic link owned by uid 65534" + why + "remove the link {0}/link, or " +
             elsewhere},
        {"relative", [](const fs::path&) { return fs::path("h"); },
         "HOME h is refused: it is not an absolute path" + why + "set HOME to the absolute path of a directory of root"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir base;
        // A fixed mode on the base keeps it from being the reason for a refusal, so the outcome
        // depends on the case's own tree.
        ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
        ScopedEnv home("HOME", c.make(base.path()).string());
        auto checked = checked_home();
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked.has_value()) << checked.error().display();
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        // The pattern is picked at run time, so fmt needs fmt::runtime to accept it. With base /t,
        // "HOME {0}/h" becomes "HOME /t/h"; the relative case has no {0} and the argument is
        // simply ignored.
        EXPECT_EQ(checked.error().display(), fmt::format(fmt::runtime(c.refusal), base.path().string()));
        // Root's own home in the user database is not taken instead, and what lies in the
        // home is not reached either.
        EXPECT_FALSE(host_dir().has_value());
        // With no usable home the tilde is left as written instead of being expanded to some other
        // directory.
        EXPECT_EQ(expand_home("~/x"), fs::path("~/x"));
    }
}

TEST(CheckedHome, EachEntryTheProgramsReadIsHeldToTheSameRule) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    ScratchDir home;
    ScopedEnv variable("HOME", home.path().string());
    const fs::path h = home.path();
    fs::create_directories(h / ".cargo");
    testing::write_file(h / ".gitconfig", "[user]\n");
    ASSERT_TRUE(check_home_entry(h, ".gitconfig"));
    // Unlike a missing home below a sticky directory, a missing entry is fine here, because .cargo
    // is root's and nobody else can create the file in it.
    ASSERT_TRUE(check_home_entry(h, ".cargo/config.toml")) << "nothing there passes";
    ASSERT_EQ(::chmod((h / ".gitconfig").c_str(), 0666), 0);
    auto shared = check_home_entry(h, ".gitconfig");
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().display(),
              fmt::format("HOME {0} is refused: {0}/.gitconfig can be written by group or others (mode 0666); the daemon "
                          "and the programs it starts (git, cargo, rustup, docker) read settings there, so it must be "
                          "root's and closed to writes of group and others: check what it holds, then run `chmod go-w "
                          "{0}/.gitconfig`",
                          h.string()));
    // The directory changes hands while config.toml still does not exist, so the refusal has to
    // come from checking the way to the entry. The .gitconfig opened up above plays no part, since
    // each call judges just the path it is asked about.
    ASSERT_EQ(::chown((h / ".cargo").c_str(), NOBODY, NOBODY), 0);
    auto theirs = check_home_entry(h, ".cargo/config.toml");
    ASSERT_FALSE(theirs);
    const std::string said = theirs.error().display();
    EXPECT_TRUE(said.starts_with(fmt::format("HOME {0} is refused: {0}/.cargo is owned by uid 65534; ", h.string()))) << said;
    EXPECT_TRUE(said.ends_with(fmt::format(": check what it holds, then run `chown root {}/.cargo`, or remove it", h.string())))
        << said;
    // The first argument is the name the message opens with, and the empty entry makes the check
    // apply to the directory itself.
    auto named = check_settings_entry("CARGO_HOME", h / ".cargo", "");
    ASSERT_FALSE(named);
    EXPECT_TRUE(named.error().display().starts_with(fmt::format("CARGO_HOME {0}/.cargo is refused: {0}/.cargo is owned by "
                                                                "uid 65534; ",
                                                                h.string())))
        << named.error().display();
}

}  // namespace
}  // namespace morvane::host_core::config
