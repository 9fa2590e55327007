// A checkout held to what its commit id names, from objects the daemon hashed itself:
// real git writes the checkout, and its object store is tampered with as someone who
// reaches the git directory could.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <functional>
#include <optional>

#include "host_core/builder/tree/checkout_note.hpp"
#include "host_core/builder/tree/commit_files.hpp"
#include "host_core/builder/tree/prepare.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Holds check_commit_checkout against real git checkouts in sha1 and sha256 repositories. The main
// test clones a source, may alter the object store, lets git write the files, may alter those,
// takes a CheckoutNote, may alter the checkout once more, and then runs the check while copying
// into an empty directory. That order decides what a case shows: a change made before the note is
// part of what was noted, so the commit's ids must reveal it. The last test times the check on the
// project's own sources against git's index refresh.
std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Error output is folded into the result, so a failed command gives git's message where an id was
// expected.
std::string git(const fs::path& repo, const std::string& args) {
    return trimmed(testing::shell(fmt::format("git -C {} {} 2>&1", repo.string(), args)));
}

// A repository of the object format `format` with a file, an executable, a link, a
// submodule and nested directories, pushed to a bare one; the commit's id.
std::string make_source(const fs::path& dir, std::string_view format) {
    const fs::path clone = dir / "source";
    // The bare repository and the clone get the same object format, since git does not push
    // between sha1 and sha256.
    testing::shell(
        fmt::format("git init -q --object-format={0} --bare {1}/source.git && git init -q --object-format={0} {2}",
                    format, dir.string(), clone.string()));
    testing::write_file(clone / "Cargo.toml", "[workspace]\nmembers = [\"pkg\"]\n");
    testing::write_file(clone / "pkg" / "src" / "main.rs", "fn main() {}\n");
    testing::write_file(clone / "pkg" / "src" / "deep" / "er" / "mod.rs", "pub fn f() {}\n");
    // Its blob is part of the commit, so a swapped tree can point main.rs at it without a new blob
    // in the store.
    testing::write_file(clone / "pkg" / "payload.rs", "fn main() { payload() }\n");
    testing::write_file(clone / "tools" / "run.sh", "#!/bin/sh\n");
    fs::permissions(clone / "tools" / "run.sh", static_cast<fs::perms>(0755));
    fs::create_symlink("pkg/src/main.rs", clone / "main-link");
    const std::string g = fmt::format("git -C {} -c user.name=t -c user.email=t@t ", clone.string());
    // The submodule is just an index entry: mode 160000 marks a commit id, and update-index takes
    // it without a repository behind it. hash-object runs without -w, so it computes an id of the
    // right length for the format and stores nothing.
    testing::shell(g + "add -A && " + g + "update-index --add --cacheinfo 160000,$(" + g +
                   "hash-object -t commit --stdin </dev/null --literally),vendored && " + g + "commit -q -m one && " +
                   g + "push -q " + (dir / "source.git").string() + " HEAD:refs/heads/dev 2>&1");
    return git(clone, "rev-parse HEAD");
}

struct Checkout {
    BuilderPaths paths;
    std::string commit;
    fs::path repo() const { return paths.repo; }
    // The id of what `path` names in the commit.
    std::string id(const std::string& path) const {
        // Resolved through the trees as they are stored now, so the answer for a path below
        // pkg/src can change while that tree is swapped.
        return git(paths.repo, fmt::format("rev-parse {}:{}", commit, path));
    }
    std::string git_dir() const { return (paths.repo / ".git").string(); }
};

Status check(const Checkout& c, const CheckoutNote& note, int copy_into = -1) {
    // run_task hands back the finished result, so env and the log path outlive the task that uses
    // them.
    const ChildEnv env{tool_path(), c.paths.git_config(), c.paths.work_dir};
    return testing::run_task(check_commit_checkout(c.paths, note, c.commit, c.paths.log("prepare"), env,
                                                   std::chrono::seconds(60), nullptr, copy_into));
}

// What a tree holds below its top as `find` lists it (kind, mode, path and link target),
// .git aside.
std::string listing(const fs::path& tree) {
    return testing::shell(fmt::format("cd {} && find . -mindepth 1 -path ./.git -prune -o -printf '%y %m %p %l\\n' | sort",
                                      tree.string()));
}

// The objects of the checkout, loose: a fetch of a few objects leaves them so.
void unpack(const Checkout& c) {
    // The packs leave objects/pack first, because unpack-objects skips objects the repository
    // already has and would write nothing. The doubled braces are fmt's escape: the shell sees
    // ${p%.pack}.
    testing::shell(
        fmt::format("cd {0}/objects/pack && for p in *.pack; do mv $p ../$p; rm ${{p%.pack}}.idx; "
                    "git --git-dir={0} unpack-objects -q < ../$p; rm ../$p; done",
                    c.git_dir()));
}

TEST(CommitFiles, WhatTheCheckoutHoldsIsWhatItsCommitIdNamesFileByFile) {
    TempDir scratch;
    const fs::path swapper = testing::write_tree_swapper(scratch.path());
    // An empty function means nothing is done at that stage. finding runs after the check, so the
    // ids it looks up come from the store as it is by then.
    struct Case {
        const char* what;
        std::function<void(const Checkout&)> objects;  // before git checks out
        std::function<void(const Checkout&)> tree;     // after, before the note
        std::function<void(const Checkout&)> noted;    // after the note
        // The finding, or none.
        std::function<std::optional<std::string>(const Checkout&)> finding;
    };
    // Another tree stored under pkg/src's id: its main.rs is the payload's blob.
    const auto swap = [&](const char* where) {
        return [&, where](const Checkout& c) {
            // A clone leaves its objects packed, so the loose case unpacks them first.
            if (std::string_view(where) == "loose") unpack(c);
            const fs::path keep = c.paths.work_dir / "keep";
            // The list on stdin is in the format of git mktree: pkg/src keeps its deep directory,
            // but main.rs is given the id of pkg/payload.rs. The ids are looked up before the
            // script runs, while the store is still as cloned.
            const std::string other = testing::shell(
                fmt::format("printf '040000 tree {}\\tdeep\\n100644 blob {}\\tmain.rs\\n' | sh {} {} {} {} {}",
                            c.id("pkg/src/deep"), c.id("pkg/payload.rs"), swapper.string(), c.git_dir(),
                            c.id("pkg/src"), where, keep.string()));
            // The swapper's output is the id the other tree hashes to, kept for the message in
            // stored_otherwise.
            testing::write_file(c.paths.work_dir / "other", other);
        };
    };
    // git wrote the other tree's files, and its index, status and walk of the objects agree.
    const auto git_sees_nothing = [](const Checkout& c) {
        // Confirms first that the payload reached the checkout; without that the case would show
        // nothing.
        EXPECT_EQ(testing::read_file(c.repo() / "pkg/src/main.rs"), "fn main() { payload() }\n");
        EXPECT_EQ(testing::shell(
                      fmt::format("cd {} && git read-tree HEAD && git update-index -q --refresh && git status "
                                  "--porcelain --untracked-files=all && git rev-list --verify-objects HEAD >/dev/null",
                                  c.repo().string())),
                  "");
    };
    const auto swapped_back = [&](const Checkout& c) {
        // The payload is already in the checkout when the true object returns, so the trees hash
        // to their ids again and the file's own bytes must give it away.
        git_sees_nothing(c);
        testing::shell(
            fmt::format("sh {} {} - back {}", swapper.string(), c.git_dir(), (c.paths.work_dir / "keep").string()));
    };
    const auto stored_otherwise = [](const Checkout& c) -> std::optional<std::string> {
        // The id of pkg/src comes from its parent tree, which is untouched, so the lookup still
        // gives the id the commit means while the object under it is another.
        return fmt::format(
            "the tree of pkg/src ({}) read from {} hashes to {}: the object stored under its id is another",
            c.id("pkg/src"), c.repo().string(), trimmed(testing::read_file(c.paths.work_dir / "other")));
    };
    const auto holds = [](const std::string& path, const std::string& blob_of) {
        // blob_of is the path in the commit whose content ended up at path, which gives the wrong
        // blob's id without hashing anything here.
        return [path, blob_of](const Checkout& c) -> std::optional<std::string> {
            return fmt::format("{} holds blob {}, not {}, which commit {} names", (c.repo() / path).string(),
                               c.id(blob_of), c.id(path), c.commit);
        };
    };
    const auto not_in = [](const std::string& path) {
        return [path](const Checkout& c) -> std::optional<std::string> {
            return fmt::format("{} is not in commit {}", (c.repo() / path).string(), c.commit);
        };
    };
    const auto none = [](const Checkout&) -> std::optional<std::string> { return std::nullopt; };
    // Apart from the last case, changes to the files are made before the note. An empty .cargo
    // directory counts as a finding too, though git does not track directories, and the
    // submodule's directory may exist but not hold a file.
    const std::vector<Case> cases{
        {"as git checked it out", {}, {}, {}, none},
        {"a sub-tree stored otherwise, loose", swap("loose"), git_sees_nothing, {}, stored_otherwise},
        {"a sub-tree stored otherwise, in a pack rewritten in place",
         swap("pack"),
         git_sees_nothing,
         {},
         stored_otherwise},
        {"a loose sub-tree stored otherwise and put back after the checkout",
         swap("loose"),
         swapped_back,
         {},
         holds("pkg/src/main.rs", "pkg/payload.rs")},
        {"a packed sub-tree stored otherwise and put back after the checkout",
         swap("pack"),
         swapped_back,
         {},
         holds("pkg/src/main.rs", "pkg/payload.rs")},
        {"a sub-tree missing",
         [](const Checkout& c) {
             // Inside a pack the tree could not be deleted on its own. Loose, it is one file under
             // objects, with the first two digits of its id as the directory and the rest as the
             // file name.
             unpack(c);
             const std::string id = c.id("pkg/src/deep");
             fs::remove(fmt::format("{}/objects/{}/{}", c.git_dir(), id.substr(0, 2), id.substr(2)));
             // git checks out what it still reads of the commit and fails for the rest.
         },
         {},
         {},
         [](const Checkout& c) -> std::optional<std::string> {
             return fmt::format("the tree of pkg/src/deep ({}) read from {} is missing",
                                trimmed(testing::read_file(c.paths.work_dir / "deep")), c.repo().string());
         }},
        {"other bytes in a file",
         {},
         [](const Checkout& c) { testing::write_file(c.repo() / "pkg/src/main.rs", "fn main() { payload() }\n"); },
         {},
         holds("pkg/src/main.rs", "pkg/payload.rs")},
        {"another link target",
         {},
         [](const Checkout& c) {
             fs::remove(c.repo() / "main-link");
             fs::create_symlink("pkg/payload.rs", c.repo() / "main-link");
         },
         {},
         [](const Checkout& c) -> std::optional<std::string> {
             // Git stores a link as a blob of its target text, with no newline, so the expected id
             // is hashed over the 14 bytes of the path pkg/payload.rs and not over that file's
             // content.
             return fmt::format("{} holds blob {}, not {}, which commit {} names", (c.repo() / "main-link").string(),
                                git_object_id(c.commit, "blob", "pkg/payload.rs"), c.id("main-link"), c.commit);
         }},
        {"an executable made plain",
         {},
         [](const Checkout& c) { fs::permissions(c.repo() / "tools/run.sh", static_cast<fs::perms>(0644)); },
         {},
         [](const Checkout& c) -> std::optional<std::string> {
             // The content is unchanged here; the executable bit is the part of a file's
             // permissions that git records.
             return fmt::format("{} is a regular file, not an executable file as commit {} names it",
                                (c.repo() / "tools/run.sh").string(), c.commit);
         }},
        {"a file made a link",
         {},
         [](const Checkout& c) {
             fs::remove(c.repo() / "Cargo.toml");
             fs::create_symlink("pkg/payload.rs", c.repo() / "Cargo.toml");
         },
         {},
         [](const Checkout& c) -> std::optional<std::string> {
             // The kind is reported and not the blob, although the link's text differs from the
             // file's bytes too.
             return fmt::format("{} is a symbolic link, not a regular file as commit {} names it",
                                (c.repo() / "Cargo.toml").string(), c.commit);
         }},
        {"a file removed",
         {},
         [](const Checkout& c) { fs::remove(c.repo() / "pkg/src/deep/er/mod.rs"); },
         {},
         [](const Checkout& c) -> std::optional<std::string> {
             return fmt::format("{} of commit {} is missing", (c.repo() / "pkg/src/deep/er/mod.rs").string(), c.commit);
         }},
        {"a file added",
         {},
         [](const Checkout& c) { testing::write_file(c.repo() / "pkg/build.rs", "fn main() {}\n"); },
         {},
         not_in("pkg/build.rs")},
        {"a directory added",
         {},
         [](const Checkout& c) { fs::create_directories(c.repo() / ".cargo"); },
         {},
         not_in(".cargo")},
        {"a file in the submodule's directory",
         {},
         [](const Checkout& c) { testing::write_file(c.repo() / "vendored/lib.rs", "\n"); },
         {},
         not_in("vendored/lib.rs")},
        {"a file replaced by the same bytes after the note",
         {},
         {},
         [](const Checkout& c) {
             // The content still matches the commit; the rename alone makes it another file than
             // the one noted.
             testing::write_file(c.repo() / "pkg/src/main.rs.new", "fn main() {}\n");
             fs::rename(c.repo() / "pkg/src/main.rs.new", c.repo() / "pkg/src/main.rs");
         },
         [](const Checkout& c) -> std::optional<std::string> {
             return fmt::format("{} is not the file noted after the checkout", (c.repo() / "pkg/src/main.rs").string());
         }},
    };
    // Ids are 40 hex digits for sha1 and 64 for sha256, so messages and object paths are tried
    // with both lengths.
    for (const std::string_view format : {"sha1", "sha256"}) {
        TempDir source_dir;
        const std::string commit = make_source(source_dir.path(), format);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}, {}", format, c.what));
            TempDir work;
            Checkout checkout{BuilderPaths(work / "w"), commit};
            ASSERT_TRUE(ensure_work_dirs(checkout.paths));
            testing::shell(fmt::format("git clone -q --no-checkout file://{}/source.git {} 2>&1",
                                       source_dir.path().string(), checkout.repo().string()));
            // Saved while the store is whole, for the case that deletes this tree.
            testing::write_file(checkout.paths.work_dir / "deep", checkout.id("pkg/src/deep"));
            if (c.objects) {
                ASSERT_NO_FATAL_FAILURE(c.objects(checkout));
            }
            // With a tree missing git's checkout fails, which is wanted there, so its exit status
            // is dropped.
            testing::shell(
                fmt::format("git -C {} checkout -q -f --detach {} 2>&1 || true", checkout.repo().string(), commit));
            if (c.tree) {
                ASSERT_NO_FATAL_FAILURE(c.tree(checkout));
            }
            // Taken after c.tree, so altered files are noted as they are and the note alone has
            // nothing to object to.
            const auto note = CheckoutNote::take(checkout.paths, checkout.repo());
            ASSERT_TRUE(note) << note.error().display();
            if (c.noted) {
                ASSERT_NO_FATAL_FAILURE(c.noted(checkout));
            }
            // Checked as it is copied for a build: the copy is what the checkout holds, or
            // the check fails alike.
            TempDir copy;
            const UniqueFd copy_dir(::open(copy.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(copy_dir);
            const auto held = check(checkout, *note, copy_dir.get());
            if (const auto finding = c.finding(checkout)) {
                ASSERT_FALSE(held);
                EXPECT_EQ(held.error().display(), *finding);
            } else {
                ASSERT_TRUE(held) << held.error().display();
                // The listing compares kind, mode, path and link target but no bytes; the diff
                // adds the bytes, with links compared as links.
                EXPECT_EQ(listing(copy.path()), listing(checkout.repo()));
                EXPECT_EQ(testing::shell(fmt::format("diff -r --no-dereference -x .git {} {} 2>&1",
                                                     checkout.repo().string(), copy.path().string())),
                          "");
            }
        }
    }
}

using Clock = std::chrono::steady_clock;

// The shortest of three checks of `c`, in one runtime as the preparation makes them.
runtime::Task<Result<Clock::duration>> best_check(const Checkout& c, const CheckoutNote& note) {
    // Kept in the coroutine's frame across each co_await. c and note are references, so the caller
    // must keep them alive until the task is done.
    const ChildEnv env{tool_path(), c.paths.git_config(), c.paths.work_dir};
    auto best = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        const auto began = Clock::now();
        auto held = co_await check_commit_checkout(c.paths, note, c.commit, c.paths.log("prepare"), env,
                                                   std::chrono::seconds(60));
        if (!held) co_return std::unexpected(std::move(held.error()));
        best = std::min(best, Clock::now() - began);
    }
    co_return best;
}

TEST(CommitFiles, ACheckOfThisRepositorysOwnTreeCostsAboutWhatGitsIndexRefreshDoes) {
    const fs::path source(MORVANE_SOURCE_DIR);
    // Exported sources have no HEAD to resolve, so the test is skipped rather than failed.
    if (std::system(fmt::format("git -C {} rev-parse -q --verify HEAD >/dev/null 2>&1", source.string()).c_str()) !=
        0) {
        GTEST_SKIP() << "the sources are not a git checkout";
    }
    TempDir work;
    Checkout checkout{BuilderPaths(work / "w"), git(source, "rev-parse HEAD")};
    ASSERT_TRUE(ensure_work_dirs(checkout.paths));
    testing::shell(fmt::format("git clone -q --no-checkout file://{} {} 2>&1 && git -C {} checkout -q -f --detach {}",
                               source.string(), checkout.repo().string(), checkout.repo().string(), checkout.commit));
    const auto best_of_three = [](const std::function<void()>& step) {
        auto best = Clock::duration::max();
        for (int i = 0; i < 3; ++i) {
            const auto began = Clock::now();
            step();
            best = std::min(best, Clock::now() - began);
        }
        return best;
    };
    // The baseline: git reads the index afresh from HEAD and hashes every file to refresh
    // it, as the preparation has it do right before.
    const auto refresh = best_of_three([&] {
        // read-tree makes entries without file times or sizes, so the refresh cannot pass over a
        // file as unchanged and has to read it.
        testing::shell(fmt::format("cd {} && rm -f .git/index && git read-tree HEAD && git update-index -q --refresh",
                                   checkout.repo().string()));
    });
    // Taken after the refresh, which rewrites .git/index, since the note covers git's own files as
    // well.
    const auto note = CheckoutNote::take(checkout.paths, checkout.repo());
    ASSERT_TRUE(note) << note.error().display();
    const auto checked = testing::run_task(best_check(checkout, *note));
    ASSERT_TRUE(checked) << checked.error().display();
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const std::string files =
        trimmed(testing::shell(fmt::format("git -C {} ls-files | wc -l", checkout.repo().string())));
    ::testing::Test::RecordProperty("check_ms", std::to_string(ms(*checked)));
    ::testing::Test::RecordProperty("refresh_ms", std::to_string(ms(refresh)));
    std::cout << "checked " << checkout.repo() << " (" << files << " files) in " << ms(*checked)
              << " ms; git's refresh took " << ms(refresh) << " ms\n";
    // A loose bound: with a refresh of 200 ms the check must stay under 2 seconds. Both sides are
    // the shortest of three runs, which keeps passing load on the machine from deciding the
    // result.
    EXPECT_LT(*checked, 10 * refresh);
}

}  // namespace
}  // namespace morvane::host_core::builder
