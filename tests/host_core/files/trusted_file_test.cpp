// Files a person keeps and the daemon reads or runs (the configuration, the API key file,
// the restic program), against another local user (uid 65534): used only when no one but
// root or the daemon's user could have written them, and refused naming the file, its
// owner and its mode. The same rule holds for a daemon run by uid 65534 itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include "host_core/config/config.hpp"
#include "host_core/config_env.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/files/trusted_file.hpp"
#include "host_core/support/as_user.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::files {
namespace {

namespace fs = std::filesystem;
using config::testing::ScratchDir;
using config::testing::write_file;

using morvane::test::NOBODY;

using morvane::test::chmod_to;
// lchown acts on a link itself, not on what it leads to, so a link can be given away while its
// target stays root's. The uid serves as the gid too.
void give_to(const fs::path& path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path; }

// How each user of the rule reads a refusal's cause: the file opened, the program checked,
// the configuration loaded and the key read.
std::string opened(const fs::path& p) {
    auto file = open_trusted_file(p, errno_message);
    return file ? "" : file.error().cause;
}
// The accepted cases below have mode 0644 and still pass here, so this check judges who could have
// written the file, not whether it can be executed.
std::string program(const fs::path& p) {
    auto checked = trusted_program(p, errno_message);
    return checked ? "" : checked.error().cause;
}

// Each case starts from the same accepted file and changes one thing about it or the way to it;
// all four readers must then give the same cause, or none.
TEST(TrustedFile, OnlyFilesNoOtherUserCouldHaveWrittenAreUsed) {
    // Giving files to other uids needs root, and the expected causes name root as the one trusted
    // owner.
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& root)> make;  // the file to use, made 0644 of root
        std::string cause;  // "{root}" stands for the root; empty: used
    };
    const std::string trusted = "only a file of root that group and others cannot write is trusted";
    // The mend each refusal names.
    const std::string chown = "; check what it holds, then run `chown root {root}/own/config.toml`";
    // The mend follows the fault: a foreign owner calls for chown even if the mode is strict,
    // while a file of root with loose bits needs only chmod.
    const std::string chmod = "; check what it holds, then run `chmod go-w {root}/own/config.toml`";
    const Case cases[] = {
        {"a file of root", [](const fs::path& r) { return r / "own/config.toml"; }, ""},
        {"a file of root in a sticky directory everyone may write",
         [](const fs::path& r) {
             // With the sticky bit others may add names here but cannot rename or remove root's
             // file, so it is accepted; the same directory at plain 0777 is refused further down.
             chmod_to(r / "own", 01777);
             return r / "own/config.toml";
         },
         ""},
        {"a link of root to a file of root", [](const fs::path& r) {
             fs::create_symlink(r / "own/config.toml", r / "own/link.toml");
             return r / "own/link.toml";
         }, ""},
        {"a file of another user",
         [](const fs::path& r) {
             // The mode stays 0644, which shuts out everyone but the owner, and here the owner is
             // the other user.
             give_to(r / "own/config.toml", NOBODY);
             return r / "own/config.toml";
         },
         "{root}/own/config.toml is owned by uid 65534 with mode 0644; " + trusted + chown},
        {"a file of another user in a sticky directory, made private",
         [](const fs::path& r) {
             chmod_to(r / "own", 01777);
             give_to(r / "own/config.toml", NOBODY);
             // A private mode does not help: the owner could have written the file before or
             // after, so the cause still names the owner and asks for chown.
             chmod_to(r / "own/config.toml", 0600);
             return r / "own/config.toml";
         },
         "{root}/own/config.toml is owned by uid 65534 with mode 0600; " + trusted + chown},
        {"a file of root its group may write",
         [](const fs::path& r) {
             // Only the group's write bit is added here, and only the others' bit in the next case
             // (0646), so each bit is shown to be enough for a refusal by itself.
             chmod_to(r / "own/config.toml", 0664);
             return r / "own/config.toml";
         },
         "{root}/own/config.toml is owned by uid 0 with mode 0664; " + trusted + chmod},
        {"a file of root everyone may write",
         [](const fs::path& r) {
             chmod_to(r / "own/config.toml", 0646);
             return r / "own/config.toml";
         },
         "{root}/own/config.toml is owned by uid 0 with mode 0646; " + trusted + chmod},
        {"a link of another user in a sticky directory",
         [](const fs::path& r) {
             chmod_to(r / "own", 01777);
             fs::create_symlink(r / "own/config.toml", r / "own/link.toml");
             // The file behind the link is still root's with mode 0644; the link's owner alone
             // causes the refusal, as that user chose where it leads.
             give_to(r / "own/link.toml", NOBODY);
             return r / "own/link.toml";
         },
         "{root}/own/link.toml is a symbolic link owned by uid 65534; name the file without that link"},
        {"a file in a directory of another user",
         [](const fs::path& r) {
             // The owner of a directory can replace any file in it, so root's ownership of the
             // file is not enough, and the cause names the directory.
             give_to(r / "own", NOBODY);
             return r / "own/config.toml";
         },
         "{root}/own is owned by uid 65534; keep the file in a directory of root"},
        {"a file in a directory everyone may write",
         [](const fs::path& r) {
             chmod_to(r / "own", 0777);
             return r / "own/config.toml";
         },
         "{root}/own can be written by group or others (mode 0777); run `chmod go-w {root}/own`"},
        {"a directory", [](const fs::path& r) { return r / "own"; }, "Is a directory"},
        {"a FIFO",
         [](const fs::path& r) {
             // Owner and mode would pass, so only the file's type is left to refuse. A plain
             // blocking open for reading would wait here for a writer and hang the test.
             EXPECT_EQ(::mkfifo((r / "own/fifo").c_str(), 0600), 0);
             return r / "own/fifo";
         },
         "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        // The causes are compared as whole strings, so a link above the scratch directory must not
        // make the reported path differ from the expected one.
        const fs::path root = fs::canonical(scratch.path());
        write_file(root / "own/config.toml", "name = \"x\"\n");
        // The modes are set outright because the umask affects those of new files, and before
        // `make`, so that the case's own change comes last.
        chmod_to(root / "own", 0755);
        chmod_to(root / "own/config.toml", 0644);
        const fs::path file = c.make(root);
        std::string cause = c.cause;
        // A cause may hold the placeholder twice: with root /tmp/a, "{root}/own can be ... run
        // `chmod go-w {root}/own`" gets /tmp/a in both places. The 6 is the length of "{root}".
        for (auto at = cause.find("{root}"); at != std::string::npos; at = cause.find("{root}")) {
            cause.replace(at, 6, root.string());
        }
        EXPECT_EQ(opened(file), cause);
        EXPECT_EQ(program(file), cause);

        // The configuration and the key file, read through the same rule.
        const auto loaded = config::HostConfig::load(file);
        config::HostConfig with_key;
        with_key.token_file = file;
        // With the variable unset the key has to come from token_file; a key in the tests' own
        // environment could otherwise hide a refusal of the file.
        config::testing::ScopedEnv no_key("MORVANE_API_KEY", std::nullopt);
        const auto key = with_key.api_key();
        if (cause.empty()) {
            EXPECT_TRUE(loaded) << loaded.error().display();
            EXPECT_TRUE(key) << key.error().display();
        } else {
            ASSERT_FALSE(loaded);
            // The message names the path as it was asked for, then the cause, which may name
            // another path such as the directory. The end is left open because advice can follow
            // the cause.
            EXPECT_TRUE(loaded.error().display().starts_with("read host config " + file.string() + " (" + cause))
                << loaded.error().display();
            ASSERT_FALSE(key);
            EXPECT_TRUE(key.error().display().starts_with("read API key from " + file.string() + " (" + cause))
                << key.error().display();
            // What the `config` commands can do about another user's file, or a way to it.
            if (cause.find(" uid ") != std::string::npos || cause.find(" mode ") != std::string::npos) {
                // For the configuration the advice must close the message. For the key, whose file
                // is only named by a setting, it differs: another file can be chosen.
                EXPECT_TRUE(loaded.error().display().ends_with(
                    cause + "; `config set` cannot mend it, as it refuses the file too)"))
                    << loaded.error().display();
                EXPECT_NE(key.error().display().find(cause + "; `config set --token-file` can name another file instead)"),
                          std::string::npos)
                    << key.error().display();
            }
        }
    }
    ScratchDir scratch;
    EXPECT_TRUE(open_trusted_file(scratch.path() / "missing", errno_message).error().missing);
    // Here the directory is absent as well as the file, and that too counts as missing rather than
    // as a refusal.
    EXPECT_TRUE(trusted_program(scratch.path() / "missing/restic", errno_message).error().missing);
}

// A daemon run by an ordinary user trusts that user's own files and root's, and refuses
// files of root that others may write as well as another user's.
TEST(TrustedFile, AnOrdinaryUserTrustsItsOwnFilesAndRoots) {
    ScratchDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    // uid 65534 has to pass through the scratch directory, whatever mode it was made with.
    chmod_to(root, 0755);
    fs::create_directories(root / "theirs");
    write_file(root / "theirs/mine.toml", "name = \"x\"\n");
    write_file(root / "theirs/roots.toml", "name = \"x\"\n");
    write_file(root / "theirs/open.toml", "name = \"x\"\n");
    write_file(root / "theirs/other.toml", "name = \"x\"\n");
    for (const auto* name : {"mine.toml", "roots.toml", "open.toml", "other.toml"}) chmod_to(root / "theirs" / name, 0644);
    // The file stays root's, so its write bits alone are at fault and the mend is chmod.
    chmod_to(root / "theirs/open.toml", 0666);
    // The directory now belongs to the user doing the check, so it passes for all four names and
    // only the files decide. A daemon run by root would refuse this same directory.
    give_to(root / "theirs", NOBODY);
    give_to(root / "theirs/mine.toml", NOBODY);
    // A third uid, neither root nor the user checking. The mend then names the checking user,
    // `chown 65534`, not root.
    give_to(root / "theirs/other.toml", 1234);
    const std::pair<const char*, std::string> cases[] = {
        {"mine.toml", ""},
        {"roots.toml", ""},
        {"open.toml", "is owned by uid 0 with mode 0666; only a file of root or uid 65534 that group and others "
                      "cannot write is trusted; check what it holds, then run `chmod go-w {file}`"},
        {"other.toml", "is owned by uid 1234 with mode 0644; only a file of root or uid 65534 that group and "
                       "others cannot write is trusted; check what it holds, then run `chown 65534 {file}`"},
    };
    for (const auto& [name, cause] : cases) {
        SCOPED_TRACE(name);
        const fs::path file = root / "theirs" / name;
        std::string want = cause.empty() ? "" : file.string() + " " + cause;
        // One replacement is enough, as each cause here holds "{file}" at most once.
        if (const auto at = want.find("{file}"); at != std::string::npos) want.replace(at, 6, file.string());
        // Both checks run as uid 65534 and only a bool comes back, so the comparison is made
        // inside and a failure does not show the cause that was given.
        EXPECT_TRUE(test::holds_as(NOBODY, [&] { return opened(file) == want && program(file) == want; }));
    }
}

}  // namespace
}  // namespace morvane::host_core::files
