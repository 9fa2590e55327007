// The directory the state files live in, against another local user (uid 65534): every
// reader and every lock holds it to one rule (out of that user's reach, or sticky), and
// a refusal names the directory and what is wrong with it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "host_core/backup/records.hpp"
#include "host_core/config_env.hpp"
#include "host_core/files/lock_file.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/files/state_dir.hpp"
#include "host_core/run/status.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::testing::ScratchDir;
using config::testing::write_file;

using morvane::test::NOBODY;

using morvane::test::chmod_to;
using morvane::test::give_away;

template <class T>
Status done(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Each reader and each lock of a state file, with the verb of its failures.
struct User {
    const char* file;
    const char* verb;
    std::function<Status(const fs::path&)> use;
};
const std::vector<User>& state_file_users() {
    static const std::vector<User> users = {
        {"status.json", "read", [](const fs::path& p) { return done(run::read_status(p)); }},
        {"backups.json", "read", [](const fs::path& p) { return done(backup::read_records(p)); }},
        {"backups.json.lock", "lock", [](const fs::path& p) { return done(lock_exclusive(p, 1s)); }},
        {"run.lock", "lock", [](const fs::path& p) { return done(lock_for_process(p)); }},
    };
    return users;
}

TEST(StateDirectory, EveryReaderAndLockHoldsTheDirectoryToOneRule) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path& root)> make;  // the directory to use
        std::string cause;                                   // "{root}" stands for the root; empty: used
    };
    const Case cases[] = {
        {"a directory only this user may write", [](const fs::path& r) { return r / "private"; }, ""},
        {"a sticky directory everyone may write",
         [](const fs::path& r) {
             chmod_to(r / "private", 01777);
             return r / "private";
         },
         ""},
        {"a sticky directory of root below a sticky one",
         [](const fs::path& r) {
             chmod_to(r, 01777);
             chmod_to(r / "private", 01777);
             return r / "private";
         },
         ""},
        {"a directory everyone may write",
         [](const fs::path& r) {
             chmod_to(r / "private", 0777);
             return r / "private";
         },
         "{root}/private can be written by group or others (mode 0777)"},
        {"a directory its group may write",
         [](const fs::path& r) {
             chmod_to(r / "private", 0775);
             return r / "private";
         },
         "{root}/private can be written by group or others (mode 0775)"},
        {"a directory of another user",
         [](const fs::path& r) {
             give_away(r / "private");
             return r / "private";
         },
         "{root}/private is owned by uid 65534"},
        {"a directory below one of another user",
         [](const fs::path& r) {
             fs::create_directories(r / "theirs/mine");
             give_away(r / "theirs");
             return r / "theirs/mine";
         },
         "{root}/theirs is owned by uid 65534"},
        {"a directory reached through a link of another user in a sticky directory",
         [](const fs::path& r) {
             fs::create_directories(r / "tmp");
             chmod_to(r / "tmp", 01777);
             fs::create_directory_symlink(r / "private", r / "tmp/state");
             give_away(r / "tmp/state");
             return r / "tmp/state";
         },
         "{root}/tmp/state is a symbolic link owned by uid 65534"},
        {"a directory that is not there", [](const fs::path& r) { return r / "missing"; }, "No such file or directory"},
    };
    for (const auto& user : state_file_users()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(user.file) + " in " + c.what);
            ScratchDir scratch;
            const fs::path root = fs::canonical(scratch.path());
            fs::create_directories(root / "private");
            chmod_to(root / "private", 0755);
            const fs::path dir = c.make(root);
            const fs::path file = dir / user.file;
            if (fs::is_directory(dir)) {
                write_file(file, "{}");
                chmod_to(file, 0600);
            }

            const auto used = user.use(file);
            if (c.cause.empty()) {
                EXPECT_TRUE(used) << used.error().display();
                continue;
            }
            ASSERT_FALSE(used);
            std::string cause = c.cause;
            if (const auto at = cause.find("{root}"); at != std::string::npos) cause.replace(at, 6, root.string());
            const std::string refused = std::string(user.verb) + " " + file.string() + " (" + cause + ")";
            EXPECT_EQ(used.error().display(), refused);
            if (std::string(user.verb) == "read") {
                // A missing directory is a missing file; the others are refusals.
                const auto refusal = state_file_refusal(file);
                EXPECT_EQ(refusal.has_value(), !cause.starts_with("No such")) << (refusal ? refusal->display() : "");
                if (refusal) {
                    EXPECT_EQ(refusal->display(), refused);
                }
            }
        }
    }
}

// The directory is private now, but was open to others a minute ago (or another user's
// file was moved in by someone who could): what stands there is held to the rule all the
// same. A file of another user is never read nor locked, whatever its mode; a file of the
// daemon's user that others may write is neither; a lock file others may open at all is
// not locked (reading it is enough to hold the lock). backups.json is named in the refusal
// the daemon shows in its status.
TEST(StateDirectory, FilesInAPrivateDirectoryAreHeldToTheRuleToo) {
    struct Case {
        uid_t owner;
        mode_t mode;
        std::string read_cause;  // empty: used
        std::string lock_cause;  // empty: used
    };
    const Case cases[] = {
        {0, 0600, "", ""},
        {0, 0644, "", "open to group or others (mode 0644)"},
        {0, 0604, "", "open to group or others (mode 0604)"},
        {0, 0664, "open to group or others (mode 0664)", "open to group or others (mode 0664)"},
        {0, 0606, "open to group or others (mode 0606)", "open to group or others (mode 0606)"},
        {NOBODY, 0600, "owned by uid 65534", "owned by uid 65534"},
        {NOBODY, 0644, "owned by uid 65534", "owned by uid 65534"},
    };
    for (const auto& user : state_file_users()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} of uid {} with mode {:04o}", user.file, c.owner, c.mode));
            ScratchDir scratch;
            const fs::path dir = fs::canonical(scratch.path());
            chmod_to(dir, 0755);
            const fs::path file = dir / user.file;
            write_file(file, "{}");
            chmod_to(file, c.mode);
            ASSERT_EQ(::chown(file.c_str(), c.owner, c.owner), 0);
            const std::string& cause = std::string(user.verb) == "read" ? c.read_cause : c.lock_cause;
            const auto used = user.use(file);
            if (cause.empty()) {
                EXPECT_TRUE(used) << used.error().display();
            } else {
                ASSERT_FALSE(used);
                EXPECT_EQ(used.error().display(), std::string(user.verb) + " " + file.string() + " (" + cause + ")");
            }
            if (std::string(user.file).starts_with("backups.json")) {
                // The records' own lock is in the lock directory: a lock file beside them is
                // none of the daemon's.
                const auto refusal = backup::records_refusal(dir / "backups.json");
                EXPECT_EQ(refusal.has_value(), !cause.empty() && std::string(user.file) == "backups.json");
                if (refusal && !used) {
                    EXPECT_EQ(refusal->display(), used.error().display());
                }
            }
            struct stat st {};
            ASSERT_EQ(::stat(file.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.owner) << "left as it was";
            EXPECT_EQ(st.st_mode & 07777, c.mode) << "left as it was";
        }
    }
}

// What a program the daemon runs keeps beside the state files (restic's cache) lives in a
// directory made private to the daemon's user; one another user made first is refused.
TEST(StateDirectory, APrivateSubdirectoryIsMadeOrRefused) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> plant;  // in the (sticky) state directory
        std::string cause;                               // empty: given
    };
    const Case cases[] = {
        {"nothing there yet", [](const fs::path&) {}, ""},
        {"the daemon's own private directory",
         [](const fs::path& d) {
             fs::create_directory(d / "restic-cache");
             chmod_to(d / "restic-cache", 0700);
         },
         ""},
        {"a directory of another user",
         [](const fs::path& d) {
             fs::create_directory(d / "restic-cache");
             give_away(d / "restic-cache");
         },
         "owned by uid 65534"},
        {"the daemon's directory everyone may write",
         [](const fs::path& d) {
             fs::create_directory(d / "restic-cache");
             chmod_to(d / "restic-cache", 0777);
         },
         "writable by group or others (mode 0777)"},
        {"a link of another user to the daemon's directory",
         [](const fs::path& d) {
             fs::create_directory(d / "elsewhere");
             fs::create_directory_symlink(d / "elsewhere", d / "restic-cache");
             give_away(d / "restic-cache");
         },
         "a symbolic link"},
        {"a file", [](const fs::path& d) { write_file(d / "restic-cache", ""); }, "not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path dir = fs::canonical(scratch.path());
        chmod_to(dir, 01777);
        c.plant(dir);
        const auto made = private_state_subdir(dir, "restic-cache");
        if (c.cause.empty()) {
            ASSERT_TRUE(made) << made.error().display();
            EXPECT_EQ(*made, dir / "restic-cache");
            struct stat info {};
            ASSERT_EQ(::lstat(made->c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(info.st_uid, ::geteuid());
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().display(),
                      "unsafe state directory " + (dir / "restic-cache").string() + " (" + c.cause + ")");
        }
    }
}

}  // namespace
}  // namespace morvane::host_core::files
