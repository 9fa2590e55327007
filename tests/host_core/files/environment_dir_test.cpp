// An environment's directories in a sticky data directory that another user (uid 65534)
// got to first: what they planted is refused, naming it and its owner, whether the daemon
// is about to make the directories or only to use them, and nothing is made through it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "host_core/config_env.hpp"
#include "host_core/files/environment_dir.hpp"
#include "host_core/files/replace_file.hpp"
#include "host_core/support/as_user.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::files {
namespace {

namespace fs = std::filesystem;
using config::testing::ScratchDir;
using config::testing::write_file;

using morvane::test::NOBODY;

// Runs `plant` as uid 65534.
void plant_as_nobody(const std::function<bool()>& plant) { ASSERT_TRUE(test::holds_as(NOBODY, plant)); }

// Uses lstat, so for a symbolic link it reports the owner of the link itself, not of its target. A
// path that cannot be examined gives uid_t(-1), which matches neither uid 65534 nor root in the
// comparisons below.
uid_t owner_of(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

// Each case runs once per mode in a scratch tree of its own: something is planted below the data
// directory, environment_dir is asked for env-s/ai, and both the fault's text and the error built
// from it are compared with the case's refusal.
TEST(EnvironmentDir, WhatAnotherUserPlantedIsRefusedAndNothingIsMadeThroughIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user";
    struct Case {
        const char* what;
        std::function<void(const fs::path& data, const fs::path& secret)> plant;
        std::string refusal;  // below the data directory; empty: accepted
        const char* planted = "env-s";  // what uid 65534 owns then; nullptr: nothing
    };
    const Case cases[] = {
        {"a directory of another user for the environment, its ai a link to root's directory",
         [](const fs::path& data, const fs::path& secret) {
             plant_as_nobody([&] {
                 // A symbolic link can be made without access to its target, so uid 65534 manages
                 // this although root's directory is closed to it.
                 return ::mkdir((data / "env-s").c_str(), 0755) == 0 &&
                        ::symlink(secret.c_str(), (data / "env-s/ai").c_str()) == 0;
             });
         },
         "{data}/env-s is owned by uid 65534"},
        {"a directory of another user for the environment, its ai their directory too",
         [](const fs::path& data, const fs::path&) {
             // Here ai is a plain directory, yet the refusal still names env-s: the fault reported
             // is the one nearest the data directory.
             plant_as_nobody([&] {
                 return ::mkdir((data / "env-s").c_str(), 0755) == 0 && ::mkdir((data / "env-s/ai").c_str(), 0755) == 0;
             });
         },
         "{data}/env-s is owned by uid 65534"},
        {"a link of another user in the environment's place",
         [](const fs::path& data, const fs::path& secret) {
             // The owner checked afterwards is that of the link, which is why the default planted
             // path also fits this case.
             plant_as_nobody([&] { return ::symlink(secret.parent_path().c_str(), (data / "env-s").c_str()) == 0; });
         },
         "{data}/env-s is a symbolic link owned by uid 65534"},
        {"a link of root's own in the ai directory's place",
         [](const fs::path& data, const fs::path& secret) {
             fs::create_directory(data / "env-s");
             // Root owns this link, so the expected text has no "owned by" part, unlike the case
             // before.
             fs::create_directory_symlink(secret, data / "env-s/ai");
         },
         "{data}/env-s/ai is a symbolic link", nullptr},
        {"an ai directory of another user inside the daemon's own",
         [](const fs::path& data, const fs::path&) {
             fs::create_directories(data / "env-s/ai");
             // env-s itself stays root's, so the check has to get past it and find the fault one
             // level further down.
             ASSERT_EQ(::chown((data / "env-s/ai").c_str(), NOBODY, NOBODY), 0);
         },
         "{data}/env-s/ai is owned by uid 65534", "env-s/ai"},
        {"an ai directory anyone may write in",
         [](const fs::path& data, const fs::path&) {
             fs::create_directories(data / "env-s/ai");
             // The sticky bit does not excuse a directory open to others here, although the data
             // directory above has the same mode and is accepted as the starting point.
             ASSERT_EQ(::chmod((data / "env-s/ai").c_str(), 01777), 0);
         },
         "{data}/env-s/ai can be written by group or others (mode 1777)", nullptr},
        {"a file in the ai directory's place",
         [](const fs::path& data, const fs::path&) {
             fs::create_directory(data / "env-s");
             write_file(data / "env-s/ai", "x");
         },
         "{data}/env-s/ai is not a directory", nullptr},
        {"the daemon's own directories", [](const fs::path& data, const fs::path&) {
             fs::create_directories(data / "env-s/ai");
         },
         "", nullptr},
    };
    for (const auto& c : cases) {
        // Where the path already exists, being asked to create it must not loosen the checks, so
        // both modes expect the same verdict.
        for (const EnvDir mode : {EnvDir::existing, EnvDir::create}) {
            SCOPED_TRACE(std::string(c.what) + (mode == EnvDir::create ? ", to be made" : ", to be used"));
            ScratchDir scratch;
            // Lets uid 65534 pass through the scratch directory to reach the data directory inside
            // it.
            ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
            const fs::path data = scratch.path() / "data";
            const fs::path secret = scratch.path() / "root-only" / "files";
            fs::create_directories(secret);
            ASSERT_EQ(::chmod(secret.parent_path().c_str(), 0700), 0);
            ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
            fs::create_directory(data);
            // Set with chmod because the umask would strip write bits from the mode given at
            // creation. Others can then add names here but not remove or rename root's.
            ASSERT_EQ(::chmod(data.c_str(), 01777), 0);
            c.plant(data, secret);
            // A fatal assertion inside a plant function ends that function but not this test, so
            // the result is checked again here before any refusal is credited to environment_dir.
            if (c.planted != nullptr) {
                ASSERT_EQ(owner_of(data / c.planted), NOBODY) << "the attack happened";
            }

            const fs::path ai = data / "env-s/ai";
            auto got = environment_dir(ai, mode);
            if (c.refusal.empty()) {
                ASSERT_TRUE(got.has_value()) << describe_fault(got.error(), errno_message);
                EXPECT_EQ(*got, ai);
                continue;
            }
            ASSERT_FALSE(got.has_value());
            std::string want = c.refusal;
            // The 6 is the length of "{data}": with data at /tmp/x/data, the text becomes
            // "/tmp/x/data/env-s is owned by uid 65534".
            want.replace(want.find("{data}"), 6, data.string());
            EXPECT_EQ(describe_fault(got.error(), errno_message), want);
            // The same fault is worded by what was being attempted, and the path in front is the
            // requested ai directory even when the fault lies in env-s above it.
            const std::string context = mode == EnvDir::create ? "create " : "unsafe environment directory ";
            EXPECT_EQ(environment_dir_error(got.error(), ai, mode).display(),
                      context + ai.string() + " (" + want + ")");
            EXPECT_TRUE(fs::is_empty(secret)) << "something was made in root's directory";
            EXPECT_EQ(owner_of(secret), 0u);
        }
    }
}

TEST(EnvironmentDir, MissingDirectoriesAreMadeByTheDaemonOnlyWhenAsked) {
    ScratchDir scratch;
    const fs::path data = scratch.path() / "data";
    fs::create_directory(data);
    const fs::path ai = data / "env-1/ai";

    // Both levels are absent, and the fault names the upper one, env-1, rather than the requested
    // ai.
    auto used = environment_dir(ai, EnvDir::existing);
    ASSERT_FALSE(used.has_value());
    EXPECT_EQ(used.error().kind, PathFault::Kind::missing);
    EXPECT_EQ(used.error().path, data / "env-1");
    EXPECT_FALSE(fs::exists(data / "env-1"));

    // The umask can be read only by setting it, so it is cleared and put back at once, before any
    // directory is made.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    auto made = environment_dir(ai, EnvDir::create);
    ASSERT_TRUE(made.has_value()) << describe_fault(made.error(), errno_message);
    for (const auto& dir : {data / "env-1", ai}) {
        struct stat info {};
        ASSERT_EQ(::lstat(dir.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << dir;
        EXPECT_EQ(info.st_uid, ::geteuid()) << dir;
        // The umask applies to the new directories: 022 leaves 0755, while 077 leaves 0700.
        EXPECT_EQ(info.st_mode & 07777, 0755u & ~mask) << dir;
    }
    EXPECT_TRUE(environment_dir(ai, EnvDir::existing).has_value());
}

}  // namespace
}  // namespace morvane::host_core::files
