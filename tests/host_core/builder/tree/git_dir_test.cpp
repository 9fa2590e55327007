// A checkout's git directory against the names git itself makes there for the builder.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "host_core/builder/tree/git_dir.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;

// What real git makes of the builder's checkouts, with the builder's environment, through
// everything the preparation and a builder-loop do there and git's own housekeeping, is
// never refused: a checkout refused for git's own files would be made afresh every day.
// An older clone made with git's templates passes too.
TEST(GitDir, WhatGitMakesForTheBuildersCheckoutsPasses) {
    testing::TempDir dir;
    const fs::path upstream = dir / "upstream";
    testing::shell(fmt::format("git init -q -b dev {0} && echo one > {0}/f && git -C {0} add f && "
                               "git -C {0} -c user.name=t -c user.email=t@t commit -qm one && git -C {0} tag -a v1 -m v1",
                               upstream.string()));
    const BuilderPaths paths(dir / "work");
    ASSERT_TRUE(ensure_work_dirs(paths));
    ASSERT_TRUE(ensure_checkout_dirs(paths, 2));
    EXPECT_TRUE(check_git_dirs(paths, 2)) << "not cloned yet";

    const ChildEnv env{"/usr/bin:/bin", dir / "gitconfig", paths.work_dir};
    std::string builder = "env -i";
    for (const auto& [name, value] : base_env(env)) builder += fmt::format(" {}='{}'", name, value);
    const std::string repo = paths.repo.string(), slot = paths.slot_repo(1).string();
    testing::shell(fmt::format(
        "{0} sh -c 'set -e; git clone -q --no-checkout {1} {2}; "
        "git -C {1} -c user.name=t -c user.email=t@t commit -q --allow-empty -m two; "
        "git -C {2} fetch -q origin +refs/heads/dev:refs/remotes/origin/dev; git -C {2} checkout -q -f --detach origin/dev; "
        "git -C {2} clean -ffdqx; rm {2}/.git/index; git -C {2} read-tree HEAD; git -C {2} update-index -q --refresh; "
        "git -C {2} status --porcelain; git clone -q --shared {2} {3}; git -C {3} fetch -q origin; "
        "git -C {3} checkout -q -f --detach HEAD~1; git -C {3} reset -q --hard; git -C {2} gc -q; git -C {3} gc -q' 2>&1",
        builder, upstream.string(), repo, slot));
    EXPECT_TRUE(check_git_dirs(paths, 2)) << check_git_dirs(paths, 2).error().display();

    fs::remove_all(paths.slot_repo(1));
    testing::shell(fmt::format("git clone -q {} {}", upstream.string(), slot));
    ASSERT_TRUE(fs::exists(paths.slot_repo(1) / ".git" / "hooks")) << "git's templates";
    EXPECT_TRUE(check_git_dir(paths, 1)) << check_git_dir(paths, 1).error().display();
}

// Two checkouts as a fetch leaves them, builder/repo and a slot that borrows its objects.
BuilderPaths fetched_checkouts(const fs::path& dir, const std::string& id) {
    const BuilderPaths paths(dir / "work");
    EXPECT_TRUE(ensure_work_dirs(paths));
    EXPECT_TRUE(ensure_checkout_dirs(paths, 2));
    for (const std::uint32_t slot : {0u, 1u}) {
        const fs::path git = paths.slot_repo(slot) / ".git";
        testing::write_file(git / "HEAD", id + "\n");
        testing::write_file(git / "refs" / "remotes" / "origin" / "dev", id + "\n");
        testing::write_file(git / "packed-refs", fmt::format("# pack-refs with: peeled fully-peeled sorted \n{0} "
                                                             "refs/remotes/origin/dev\n{0} refs/tags/v1\n^{0}\n",
                                                             id));
        testing::write_file(git / "objects" / "aa" / std::string(38, 'b'), "");
    }
    testing::write_file(paths.slot_repo(1) / ".git" / "objects" / "info" / "alternates", "x\n");
    return paths;
}

// What git makes in one checkout is no licence in another: only a slot borrows objects,
// and the references git makes are branches, tags and remote-tracking ones.
TEST(GitDir, EachEntryIsHeldToWhereGitMakesIt) {
    const std::string id(40, 'a');
    {
        testing::TempDir dir;
        const auto checked = check_git_dirs(fetched_checkouts(dir.path(), id), 2);
        ASSERT_TRUE(checked) << checked.error().display();
    }
    struct Case {
        std::uint32_t slot;
        const char* path;  // below .git
        std::string content;
        std::string found;  // below .git, after the path
    };
    const std::string not_made = " is not what git makes in the daemon's checkout";
    const Case cases[] = {
        {0, "objects/info/alternates", "x\n", "objects/info/alternates" + not_made},
        {1, "objects/info/commit-graph", "", "objects/info/commit-graph" + not_made},
        {1, "objects/pack/multi-pack-index", "", "objects/pack/multi-pack-index" + not_made},
        {0, "objects/aa/short", "", "objects/aa/short" + not_made},
        {0, "info/grafts", "", "info/grafts" + not_made},
        {0, "hooks/post-checkout", "", "hooks/post-checkout" + not_made},
        {1, "refs/notes/commits", id + "\n", "refs/notes" + not_made},
        {0, "worktrees/x/gitdir", "", "worktrees" + not_made},
        {0, "packed-refs", fmt::format("{0} refs/remotes/origin/dev\n{0} refs/replace/{0}\n", id),
         "packed-refs line 2 is not a branch, tag or remote-tracking ref"},
        {1, "packed-refs", fmt::format("{} refs/remotes/origin/dev\nrefs/heads/x\n", id),
         "packed-refs line 2 is not a branch, tag or remote-tracking ref"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testing::TempDir dir;
        const BuilderPaths paths = fetched_checkouts(dir.path(), id);
        const fs::path git = paths.slot_repo(c.slot) / ".git";
        testing::write_file(git / c.path, c.content);
        const auto checked = check_git_dirs(paths, 2);
        EXPECT_EQ(checked ? "" : checked.error().display(), fmt::format("{}/{}", git.string(), c.found));
    }
}

}  // namespace
}  // namespace morvane::host_core::builder
