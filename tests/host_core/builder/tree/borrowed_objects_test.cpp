// The object stores a checkout borrows from are the daemon's to name: a slot checkout
// borrows builder/repo's alone, and builder/repo borrows none.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "host_core/builder/tree/borrowed_objects.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A work directory with two slots, where slot 1 has the alternates file the daemon would write and
// slot 0 is builder/repo itself, which has none. The members build on one another from top to
// bottom, so their order matters.
struct BorrowingCheckouts {
    TempDir root;
    BuilderPaths paths{root / "work"};
    fs::path objects = paths.repo / ".git" / "objects";
    // The exact text expected in a slot's file: one path and a newline, as git reads one object
    // store per line.
    std::string own = objects.string() + "\n";

    BorrowingCheckouts() {
        EXPECT_TRUE(ensure_work_dirs(paths));
        EXPECT_TRUE(ensure_checkout_dirs(paths, 2));
        fs::create_directories(objects / "info");
        testing::write_file(alternates(1), own);
    }

    fs::path alternates(std::uint32_t slot) const {
        return paths.slot_repo(slot) / ".git" / "objects" / "info" / "alternates";
    }
};

TEST(BorrowedObjects, ASlotBorrowsFromBuilderRepoAloneAndBuilderRepoFromNone) {
    // One starting state and its outcome. `arrange` alters a fresh fixture, `finding` gives the
    // message expected back or nothing when all was in order, and `left` gives the content
    // expected on disk.
    struct Case {
        const char* what;
        std::function<void(const BorrowingCheckouts&)> arrange;
        std::uint32_t slot;
        // What is named, given the file; and what the file holds afterwards (none: no file).
        std::function<std::optional<std::string>(const BorrowingCheckouts&, const std::string& file)> finding;
        std::function<std::optional<std::string>(const BorrowingCheckouts&)> left;
    };
    const auto none = [](const BorrowingCheckouts&, const std::string&) -> std::optional<std::string> {
        return std::nullopt;
    };
    const auto own = [](const BorrowingCheckouts& c) -> std::optional<std::string> { return c.own; };
    const auto absent = [](const BorrowingCheckouts&) -> std::optional<std::string> { return std::nullopt; };
    const auto other_objects = [](const BorrowingCheckouts& c, const std::string& file) -> std::optional<std::string> {
        return fmt::format("{} named other objects than {}", file, c.objects.string());
    };
    const std::vector<Case> cases{
        {"a slot's file as the daemon wrote it", [](const BorrowingCheckouts&) {}, 1, none, own},
        {"a slot's file naming another store first",
         [](const BorrowingCheckouts& c) { testing::write_file(c.alternates(1), "/tmp/theirs/objects\n" + c.own); }, 1,
         other_objects, own},
        {"a slot's file naming builder/repo's objects by another path",
         [](const BorrowingCheckouts& c) {
             // The added "/." leads to the same directory, yet it counts as other objects: the
             // text is compared, not the place it resolves to.
             testing::write_file(c.alternates(1), (c.objects / ".").string() + "\n");
         },
         1, other_objects, own},
        {"a slot's file removed", [](const BorrowingCheckouts& c) { fs::remove(c.alternates(1)); }, 1,
         [](const BorrowingCheckouts&, const std::string& file) -> std::optional<std::string> {
             return fmt::format("{} was removed", file);
         },
         own},
        {"a slot's file made a link to a file holding the daemon's text",
         [](const BorrowingCheckouts& c) {
             // Reading through the link would give exactly the right text, so this case fails
             // unless the entry itself is examined. Afterwards a regular file must stand where the
             // link was.
             testing::write_file(c.root / "same", c.own);
             fs::remove(c.alternates(1));
             fs::create_symlink(c.root / "same", c.alternates(1));
         },
         1, other_objects, own},
        {"builder/repo given a file",
         [](const BorrowingCheckouts& c) { testing::write_file(c.alternates(0), "/tmp/theirs/objects\n"); }, 0,
         [](const BorrowingCheckouts& c, const std::string& file) -> std::optional<std::string> {
             return fmt::format("{} named objects for {} to borrow", file, c.paths.repo.string());
         },
         absent},
        {"builder/repo with none", [](const BorrowingCheckouts&) {}, 0, none, absent},
        {"a slot not cloned yet",
         [](const BorrowingCheckouts& c) { fs::remove_all(c.paths.slot_repo(1) / ".git"); }, 1, none, absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BorrowingCheckouts t;
        ASSERT_NO_FATAL_FAILURE(c.arrange(t));
        const fs::path file = t.alternates(c.slot);
        // A descriptor someone kept of the file as it stood.
        const int kept = ::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        const auto owned = own_borrowed_objects(t.paths, t.paths.slot_repo(c.slot));
        ASSERT_TRUE(owned) << owned.error().display();
        EXPECT_EQ(*owned, c.finding(t, file.string()));
        if (kept >= 0) {
            // Writes into the old file after the call. The content check below then passes only if
            // a new file was put in its place; one rewritten in place, or left alone because its
            // text was right, would now begin with "/tmp/later". This holds for the unaltered case
            // too.
            EXPECT_EQ(::write(kept, "/tmp/later\n", 11), 11);
            ::close(kept);
        }
        const auto left = c.left(t);
        EXPECT_EQ(fs::is_regular_file(fs::symlink_status(file)), left.has_value());
        if (left) {
            EXPECT_EQ(testing::read_file(file), *left);
        }
        // Only the slot that was never cloned is without a git directory: it is the one case with
        // a slot other than 0 and nothing left on disk.
        EXPECT_EQ(fs::exists(t.paths.slot_repo(c.slot) / ".git"), c.slot == 0 || left.has_value())
            << "no git directory is made";
    }
}

}  // namespace
}  // namespace morvane::host_core::builder
