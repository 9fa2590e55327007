// restic's cache, checked all the way down each time it is handed to restic: anything in
// it another user could have left while it was open to them (a link, their file, a file
// others may write, a second hard link of one of root's files, a FIFO) has the whole cache
// made afresh, removed without following a link; a cache of the daemon's own is kept.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "host_core/config_env.hpp"
#include "host_core/files/cache_dir.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::files {
namespace {

namespace fs = std::filesystem;
using config::testing::ScratchDir;

using morvane::test::NOBODY;

TEST(ResticCache, WhatIsNotTheDaemonsOwnAllTheWayDownHasItMadeAfresh) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    struct Case {
        const char* what;
        // Plants in the repository's cache directory `repo`, given root's own directory.
        std::function<void(const fs::path& repo, const fs::path& roots)> plant;
        std::optional<std::string> reason;  // "{repo}" stands for the repository's cache; none: kept
    };
    const Case cases[] = {
        {"only the daemon's own", [](const fs::path& repo, const fs::path&) {
             fs::create_directories(repo / "index");
             std::ofstream(repo / "index" / "ab") << "index";
         },
         std::nullopt},
        {"a link to root's directory",
         [](const fs::path& repo, const fs::path& roots) { fs::create_directory_symlink(roots, repo / "index"); },
         "{repo}/index is a symbolic link"},
        {"their file",
         [](const fs::path& repo, const fs::path&) {
             fs::create_directories(repo / "snapshots");
             std::ofstream(repo / "snapshots" / "cd") << "forged";
             ASSERT_EQ(::chown((repo / "snapshots" / "cd").c_str(), NOBODY, NOBODY), 0);
         },
         "{repo}/snapshots/cd is owned by uid 65534"},
        {"a directory others may write",
         [](const fs::path& repo, const fs::path&) {
             fs::create_directories(repo / "data" / "00");
             ASSERT_EQ(::chmod((repo / "data" / "00").c_str(), 0777), 0);
         },
         "{repo}/data/00 can be written by group or others (mode 0777)"},
        {"a second name of root's file",
         [](const fs::path& repo, const fs::path& roots) {
             fs::create_directories(repo / "index");
             fs::create_hard_link(roots / "secret", repo / "index" / "ef");
         },
         "{repo}/index/ef has 2 hard links"},
        {"a FIFO",
         [](const fs::path& repo, const fs::path&) {
             fs::create_directories(repo / "index");
             ASSERT_EQ(::mkfifo((repo / "index" / "pipe").c_str(), 0600), 0);
         },
         "{repo}/index/pipe is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir scratch;
        const fs::path state = fs::canonical(scratch.path());
        const fs::path roots = state / "roots-only";
        fs::create_directories(roots);
        std::ofstream(roots / "secret") << "root's";
        const fs::path cache = state / "restic-cache";
        const fs::path repo = cache / "0123abcd";
        fs::create_directories(repo);
        ASSERT_EQ(::chmod(cache.c_str(), 0700), 0);
        c.plant(repo, roots);

        const auto handed = private_cache_dir(state, "restic-cache");
        ASSERT_TRUE(handed) << handed.error().display();
        EXPECT_EQ(handed->path, cache);
        if (!c.reason) {
            EXPECT_EQ(handed->renewed_because, std::nullopt);
            EXPECT_TRUE(fs::exists(repo / "index" / "ab")) << "the daemon's cache was not kept";
        } else {
            std::string reason = *c.reason;
            reason.replace(reason.find("{repo}"), 6, repo.string());
            EXPECT_EQ(handed->renewed_because, reason);
            EXPECT_TRUE(fs::is_empty(cache)) << "the cache was not made afresh";
        }
        struct stat st {};
        ASSERT_EQ(::lstat(cache.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        std::size_t beside = 0;
        for (const auto& entry : fs::directory_iterator(state)) beside += entry.path() != roots && entry.path() != cache;
        EXPECT_EQ(beside, 0u) << "the old cache was left beside it";
        EXPECT_EQ(std::distance(fs::directory_iterator(roots), fs::directory_iterator()), 1);
        std::ifstream secret(roots / "secret");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "root's");
    }
}

}  // namespace
}  // namespace morvane::host_core::files
