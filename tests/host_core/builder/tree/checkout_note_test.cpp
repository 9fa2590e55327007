// What git checked out, noted right after the checkout: every change since, through
// whichever name, is found and named.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "host_core/builder/tree/checkout_note.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// Clones a small repository afresh for each case, takes a CheckoutNote of it, changes the checkout
// in one way, and compares the error of unchanged() with the exact text the case expects. A case
// pairs an arrange step, which makes the change, with a finding function, which builds the message
// from the checkout path or gives nothing where the checkout must still hold. The note has to be
// taken between the clone and the change, since it is what the later state is measured against.
TEST(CheckoutNote, EveryChangeSinceGitCheckedOutIsFoundAndNamed) {
    TempDir scratch;
    testing::Origin origin = testing::make_origin(scratch.path());
    origin.commit("src/main.rs", "fn main() {}\n");
    // Must lie on the same filesystem as the checkouts, since hard links cannot cross to another.
    const fs::path outside = scratch / "outside";
    fs::create_directories(outside);

    struct Case {
        const char* what;
        std::function<void(const fs::path& repo)> arrange;
        // The finding, or none; given the checkout.
        std::function<std::optional<std::string>(const fs::path& repo)> finding;
    };
    const auto changed = [](const fs::path& file) {
        return fmt::format("{} changed since git checked it out", file.string());
    };
    const std::vector<Case> cases{
        {"its files read, git asked about them",
         [](const fs::path& repo) {
             // Reading leaves content, mode and names alone, so the note must still hold.
             EXPECT_EQ(testing::read_file(repo / "src" / "main.rs"), "fn main() {}\n");
             testing::shell(fmt::format("git -C {} rev-parse HEAD >/dev/null", repo.string()));
         },
         [](const fs::path&) { return std::nullopt; }},
        {"a source rewritten through a second name since removed",
         [&](const fs::path& repo) {
             // The write goes through the other name, and once that is removed main.rs has one
             // name again, so neither its path nor its link count shows what happened.
             fs::create_hard_link(repo / "src" / "main.rs", outside / "main.rs");
             testing::write_file(outside / "main.rs", "fn main() { payload() }\n");
             fs::remove(outside / "main.rs");
         },
         [&](const fs::path& repo) { return changed(repo / "src" / "main.rs"); }},
        {"the checkout copied with hard links, a source rewritten through the copy, the copy removed",
         [&](const fs::path& repo) {
             // cp -al makes links in place of copies, so .git and the sources share their files
             // with the copy.
             testing::shell(fmt::format("cp -al {} {}/copy", repo.string(), outside.string()));
             // The stream is a temporary that closes at the end of this statement, so the line is
             // in the file before the copy goes.
             std::ofstream(outside / "copy" / "src" / "main.rs", std::ios::app) << "// payload\n";
             fs::remove_all(outside / "copy");
         },
         // Every file got a name and lost it again; the one rewritten is named.
         [&](const fs::path& repo) { return changed(repo / "src" / "main.rs"); }},
        {"a source rewritten and its bytes put back",
         [](const fs::path& repo) {
             // Size and bytes both end as they were, so comparing content would find nothing.
             testing::write_file(repo / "src" / "main.rs", "fn main() { payload() }\n");
             testing::write_file(repo / "src" / "main.rs", "fn main() {}\n");
         },
         [&](const fs::path& repo) { return changed(repo / "src" / "main.rs"); }},
        {"a source replaced by another file of the same bytes",
         [](const fs::path& repo) {
             // The rename puts a different inode with equal bytes under the old path.
             testing::write_file(repo / "src" / "main.rs.new", "fn main() {}\n");
             fs::rename(repo / "src" / "main.rs.new", repo / "src" / "main.rs");
         },
         [&](const fs::path& repo) { return changed(repo / "src" / "main.rs"); }},
        {"a source opened to others and closed again",
         [](const fs::path& repo) {
             // The file ends at an ordinary 0644, so its mode at the time of the check gives no
             // hint.
             test::chmod_to(repo / "src" / "main.rs", 0666);
             test::chmod_to(repo / "src" / "main.rs", 0644);
         },
         [&](const fs::path& repo) { return changed(repo / "src" / "main.rs"); }},
        {"a build script added",
         [](const fs::path& repo) { testing::write_file(repo / "build.rs", "fn main() {}\n"); },
         [](const fs::path& repo) -> std::optional<std::string> {
             return fmt::format("{} was added since git checked out {}", (repo / "build.rs").string(), repo.string());
         }},
        {"a source removed",
         [](const fs::path& repo) { fs::remove(repo / "src" / "main.rs"); },
         [](const fs::path& repo) -> std::optional<std::string> {
             return fmt::format("{} was removed since git checked out {}", (repo / "src" / "main.rs").string(),
                                repo.string());
         }},
        {"git's own files",
         [](const fs::path& repo) { std::ofstream(repo / ".git" / "config", std::ios::app) << "[core]\n"; },
         [&](const fs::path& repo) { return changed(repo / ".git" / "config"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh checkout for each case keeps one change from showing up in the next.
        TempDir work;
        const BuilderPaths paths(work.path());
        ASSERT_TRUE(ensure_work_dirs(paths));
        testing::shell(fmt::format("git clone -q -b dev {} {} 2>&1", origin.url(), paths.repo.string()));
        const auto note = CheckoutNote::take(paths, paths.repo);
        ASSERT_TRUE(note) << note.error().display();
        ASSERT_NO_FATAL_FAILURE(c.arrange(paths.repo));
        const auto held = note->unchanged();
        // The whole message is compared, so a finding that named another file would fail the case.
        if (const auto finding = c.finding(paths.repo)) {
            ASSERT_FALSE(held);
            EXPECT_EQ(held.error().display(), *finding);
        } else {
            EXPECT_TRUE(held) << held.error().display();
        }
    }
}

}  // namespace
}  // namespace morvane::host_core::builder
