// Directories the daemon makes on the way to its state, data and lock directories, against
// another local user (uid 65534) who put a link or a directory of theirs on the way in a
// sticky directory everyone may write: nothing is made through it, and the refusal names it.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "host_core/backup/records.hpp"
#include "host_core/config_env.hpp"
#include "host_core/docker/docker_host.hpp"
#include "host_core/files/state_dir.hpp"
#include "host_core/run/status.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::testing::ScratchDir;

using morvane::test::NOBODY;

template <class T>
Status outcome(const Result<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

TEST(DirectoriesOnTheWay, AreNeverMadeThroughAnotherUsersLinkOrDirectory) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    struct Maker {
        const char* what;
        std::function<Status(const fs::path& dir)> make;  // makes `dir` on its way to its own
    };
    const Maker makers[] = {
        {"the directories of a state file", [](const fs::path& d) { return make_directories(d); }},
        {"restic's cache", [](const fs::path& d) { return outcome(private_state_subdir(d, "restic-cache")); }},
        {"status.json", [](const fs::path& d) { return run::write_status(d / "status.json", run::HostStatus{}); }},
        {"backups.json", [](const fs::path& d) { return outcome(backup::update_records(d / "backups.json", {}, 1s, 0)); }},
        {"an environment's directory",
         [](const fs::path& d) { return docker::DockerHost::prepare_host_dirs({d / "env-1" / "ai"}); }},
    };
    struct Plant {
        const char* what;
        bool link;             // a link to the root-only directory; else a directory of theirs
        std::string refusal;   // "{at}" stands for what they planted
    };
    const Plant plants[] = {
        {"their link", true, "{at} is a symbolic link owned by uid 65534"},
        {"their directory", false, "{at} is owned by uid 65534"},
    };
    for (const auto& plant : plants) {
        for (const auto& maker : makers) {
            SCOPED_TRACE(fmt::format("{} through {}", maker.what, plant.what));
            ScratchDir scratch;
            const fs::path top = fs::canonical(scratch.path());
            ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
            const fs::path shared = top / "shared";
            const fs::path roots = top / "roots-only";
            fs::create_directories(shared);
            fs::create_directories(roots);
            ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
            ASSERT_EQ(::chmod(roots.c_str(), 0700), 0);
            const fs::path at = shared / "a";
            if (plant.link) {
                fs::create_directory_symlink(roots, at);
            } else {
                fs::create_directory(at);
                ASSERT_EQ(::chmod(at.c_str(), 0777), 0);
            }
            ASSERT_EQ(::lchown(at.c_str(), NOBODY, NOBODY), 0);

            const auto made = maker.make(at / "b" / "c");
            ASSERT_FALSE(made) << "made through " << plant.what;
            std::string refusal = plant.refusal;
            refusal.replace(refusal.find("{at}"), 4, at.string());
            EXPECT_NE(made.error().display().find(refusal), std::string::npos) << made.error().display();
            EXPECT_TRUE(fs::is_empty(roots)) << "something was made in root's directory";
            if (!plant.link) {
                EXPECT_TRUE(fs::is_empty(at)) << "something was made in their directory";
            }
        }
    }
}

}  // namespace
}  // namespace morvane::host_core::files
