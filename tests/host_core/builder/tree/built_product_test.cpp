// What cargo leaves in its target directory, against another user who kept a descriptor
// of a product open for writing from a window that has since closed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host_core/builder/tree/built_product.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;

// Plays cargo in a temporary target directory and checks that clear_product removes both names of
// a built binary and that open_product takes just a file made since the build began. Target lays
// out the directories and its link step stands in for cargo; build_clock, read before that step,
// gives open_product the moment to compare with. The second test alters a fresh product in one way
// per case and expects the matching reason in the error text.
constexpr std::string_view BIN = "morvane-builder-loop";

// The members build on each other from the top down, so their order matters: release comes from
// paths, and product and twin from release.
struct Target {
    testing::TempDir root;
    BuilderPaths paths{root / "work"};
    fs::path release = paths.build_target() / "release";
    fs::path product = release / std::string(BIN);
    fs::path twin = release / "deps" / "morvane_builder_loop-0123abcd";

    Target() {
        EXPECT_TRUE(ensure_work_dirs(paths));
        fs::create_directories(release / "deps");
    }
    // As cargo links a binary: in deps, then the same file under its final name.
    void link(const std::string& text) const {
        testing::write_file(twin, text);
        fs::permissions(twin, static_cast<fs::perms>(0755));
        // Throws if product still exists, so a second link in one Target works just after
        // clear_product has taken the old names away.
        fs::create_hard_link(twin, product);
    }
};

// Reads from offset 0 whatever the descriptor's own position, up to 4096 bytes; an error or an
// empty file gives an empty string.
std::string read_all(int fd) {
    std::string text(4096, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
}

TEST(BuiltProduct, AKeptWriteDescriptorNeverReachesWhatIsInstalled) {
    Target target;
    target.link("old build\n");
    testing::write_file(target.release / "deps" / "morvane_builder_loop-0123abcd.d", "deps\n");
    testing::write_file(target.release / "deps" / "morvane_host_core-99.rlib", "lib\n");
    // Kept from a window now closed.
    const int kept = ::open(target.product.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(kept, 0);

    // The .d file and the rlib stand beside the twin to show that clearing goes by the binary's
    // own name and spares the rest of deps.
    const auto cleared = clear_product(target.paths, "morvane-builder", BIN);
    ASSERT_TRUE(cleared) << cleared.error().display();
    EXPECT_FALSE(fs::exists(target.product));
    EXPECT_FALSE(fs::exists(target.twin));
    EXPECT_TRUE(fs::exists(target.release / "deps" / "morvane_builder_loop-0123abcd.d")) << "cargo's own notes stay";
    EXPECT_TRUE(fs::exists(target.release / "deps" / "morvane_host_core-99.rlib"));
    // What cargo makes again as it builds the binary anew, whatever it held, and what it
    // may take up as it is.
    const std::pair<const char*, bool> again[] = {
        {"release/morvane-builder-loop", true},
        {"release/deps/morvane_builder_loop-0123abcd", true},
        {"release/deps/morvane_builder_loop-0123abcd.d", true},
        {"release/morvane-builder-loop.d", true},
        {"release/.fingerprint/morvane-builder-0123abcd/bin-morvane-builder-loop", true},
        {"release/.fingerprint/morvane-builder-0123abcd/invoked.timestamp", true},
        {"release/.fingerprint/morvane-builder-0123abcdef/bin-morvane-builder-loop", false},
        {"release/.fingerprint/morvane-builder-77/lib-morvane-builder", false},
        {"release/build/morvane-builder-0123abcd/output", false},
        {"release/deps/morvane_host_core-99.rlib", false},
        {"release/deps/morvane_builder_loop-0123abcd.rlib", false},
    };
    // The paths need not exist: several of them were not created here. The hash must match in
    // full, so morvane-builder-0123abcd counts and morvane-builder-0123abcdef does not, and an
    // extra .rlib ending rules a name out.
    for (const auto& [path, made] : again) EXPECT_EQ(cleared->made_again(path), made) << path;

    const auto began = build_clock();
    target.link("new build\n");
    // The descriptor still leads to the unlinked inode, so all 8 bytes are written, but the new
    // link made another inode. Had the old file been reused, the read at the end would begin with
    // payload.
    ASSERT_EQ(::pwrite(kept, "payload\n", 8, 0), 8) << "the attack happened, on the old file";
    ::close(kept);
    auto opened = open_product(target.paths, BIN, began);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(read_all(opened->get()), "new build\n");
}

TEST(BuiltProduct, OnlyTheFileTheBuildMadeIsTaken) {
    struct Case {
        const char* what;
        const char* script;  // run in release/ after the build
        const char* refused;
    };
    // A third name raises the link count to 3. Removing the twin before adding ../other keeps it
    // at 2, so the count alone would pass and the place of the second name has to be checked. The
    // chown to 65534 needs root, so the test does too.
    const Case cases[] = {
        {"what cargo made", "true", ""},
        {"with a third name", "ln morvane-builder-loop ../elsewhere", "has 3 names"},
        {"with a second name outside deps", "rm deps/morvane_builder_loop-0123abcd && ln morvane-builder-loop ../other",
         "has a second name outside cargo's deps"},
        {"writable by others", "chmod 0757 morvane-builder-loop", "writable by group or others (mode 0757)"},
        {"another user's", "chown 65534 morvane-builder-loop", "owned by uid 65534"},
        {"a link", "rm morvane-builder-loop && ln -s deps/morvane_builder_loop-0123abcd morvane-builder-loop",
         "a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Target target;
        const auto began = build_clock();
        target.link("built\n");
        testing::shell(fmt::format("cd {} && {}", target.release.string(), c.script));
        auto opened = open_product(target.paths, BIN, began);
        if (*c.refused == '\0') {
            ASSERT_TRUE(opened) << opened.error().display();
            EXPECT_EQ(read_all(opened->get()), "built\n");
            continue;
        }
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().display().find(c.refused), std::string::npos) << opened.error().display();
        EXPECT_NE(opened.error().display().find(fmt::format("untrusted built {} {}", BIN, target.product.string())),
                  std::string::npos);
    }

    // Left from before the build began: cargo did not make it anew.
    Target target;
    target.link("old\n");
    ::usleep(50'000);  // past a tick of the clock files are stamped with
    // Read after the file was linked, the reverse of the cases above, so an otherwise acceptable
    // product is too old.
    const auto began = build_clock();
    auto old = open_product(target.paths, BIN, began);
    ASSERT_FALSE(old);
    EXPECT_NE(old.error().display().find("left from before the build"), std::string::npos) << old.error().display();
}

}  // namespace
}  // namespace morvane::host_core::builder
