// Where a directory lies on its file system: the mount table's lines, and which places
// lie within which.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/mounts.hpp"

namespace morvane::host_core::backup {
namespace {

TEST(MountTable, LinesReadAsTheKernelWritesThem) {
    struct Case {
        const char* line;
        std::optional<Mount> mount;
    };
    const std::vector<Case> cases = {
        {"36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue",
         Mount{36, "98:0", "/mnt1", "/mnt/parent", "ext3", "rw,errors=continue"}},
        // Blanks, tabs, line feeds and backslashes in paths come as octal escapes.
        {R"(40 1 8:1 /data/dir\040with\040space /tmp/a\011b\012c\134d rw - ext4 /dev/vda rw)",
         Mount{40, "8:1", "/data/dir with space", "/tmp/a\tb\nc\\d", "ext4", "rw"}},
        {R"(41 1 8:1 /x\04 /y rw - ext4 /dev/vda rw)", Mount{41, "8:1", R"(/x\04)", "/y", "ext4", "rw"}},
        // Without the part after the separator the mount still counts, of no known type.
        {"42 1 8:1 / /z rw", Mount{42, "8:1", "/", "/z", "", ""}},
        {"", std::nullopt},
        {"36 35 98:0 /mnt1", std::nullopt},
        {"x 35 98:0 / / rw - ext4 /dev/vda rw", std::nullopt},
        {"36 35 98:0 net:[4026531992] / rw - nsfs nsfs rw", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto mount = parse_mountinfo_line(c.line);
        ASSERT_EQ(mount.has_value(), c.mount.has_value());
        if (!mount) continue;
        EXPECT_EQ(mount->id, c.mount->id);
        EXPECT_EQ(mount->device, c.mount->device);
        EXPECT_EQ(mount->root, c.mount->root);
        EXPECT_EQ(mount->point, c.mount->point);
        EXPECT_EQ(mount->type, c.mount->type);
        EXPECT_EQ(mount->options, c.mount->options);
    }
}

TEST(MountTable, AnOverlayIsMadeOfTheDirectoriesItsOptionsName) {
    struct Case {
        const char* line;
        std::vector<std::string> layers;
    };
    const std::vector<Case> cases = {
        {"69 46 0:40 / /m rw,relatime - overlay overlay rw,lowerdir=/l1:/l2,upperdir=/u,workdir=/w,uuid=on",
         {"/l1", "/l2", "/u", "/w"}},
        // As the kernel writes what it was given: a blank, a comma and a backslash as octal
        // escapes, and overlayfs's own backslash before a colon or a backslash in a path.
        {R"(69 46 0:40 / /m rw - overlay overlay rw,lowerdir=/t/l\0401:/t/l\134:2:/t/c\134\134d,upperdir=/t/u\134\054x,workdir=/t/w=y)",
         {"/t/l 1", "/t/l:2", R"(/t/c\d)", "/t/u,x", "/t/w=y"}},
        // Optional fields before the separator; data-only layers after "::".
        {"70 46 0:41 / /m rw shared:5 master:1 - overlay none rw,lowerdir=/a::/data1::/data2,upperdir=/u,workdir=/w",
         {"/a", "/data1", "/data2", "/u", "/w"}},
        // Layers given one at a time are taken as they are, colons and backslashes too.
        {R"(71 46 0:42 / /m rw - overlay overlay rw,lowerdir+=/t/a:b,lowerdir+=/t/c\134d,datadir+=/t/e,upperdir=/u,workdir=/w)",
         {"/t/a:b", R"(/t/c\d)", "/t/e", "/u", "/w"}},
        // Relative paths stay as the kernel keeps them.
        {"72 46 0:43 / /m rw - overlay overlay rw,lowerdir=l/ABC:l/DEF,upperdir=/d/diff,workdir=/d/work",
         {"l/ABC", "l/DEF", "/d/diff", "/d/work"}},
        {"73 46 0:44 / /m ro - overlay overlay ro,lowerdir=/only", {"/only"}},
        {"36 35 98:0 /mnt1 /mnt/parent rw - ext4 /dev/root rw,lowerdir=/x", {}},
        {"36 35 98:0 /mnt1 /mnt/parent rw", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto mount = parse_mountinfo_line(c.line);
        ASSERT_TRUE(mount.has_value());
        EXPECT_EQ(overlay_layers(*mount), c.layers);
    }
}

TEST(MountTable, APlaceLiesWithinItselfAndTheDirectoriesAboveIt) {
    struct Case {
        Place inner, outer;
        bool within;
    };
    const std::vector<Case> cases = {
        {{"8:1", "/data/env-a/ai/empty"}, {"8:1", "/data/env-a/ai"}, true},
        {{"8:1", "/data/env-a/ai"}, {"8:1", "/data/env-a/ai"}, true},
        {{"8:1", "/data/env-a/ai"}, {"8:1", "/"}, true},
        {{"8:1", "/data/env-a/ai"}, {"8:1", "/data/env-a/ai/empty"}, false},
        {{"8:1", "/data/env-a/aix"}, {"8:1", "/data/env-a/ai"}, false},
        {{"8:2", "/data/env-a/ai/empty"}, {"8:1", "/data/env-a/ai"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(within(c.inner, c.outer), c.within) << c.inner.device << c.inner.path << " in " << c.outer.path;
    }
}

TEST(MountTable, AnOpenDirectoryIsFoundOnItsMount) {
    test::ScratchDir dir;
    std::filesystem::create_directories(dir / "a b");
    auto mounts = read_mounts();
    ASSERT_TRUE(mounts) << mounts.error().display();
    const int fd = ::open((dir / "a b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto located = locate(fd, *mounts, "a b");
    ASSERT_TRUE(located) << located.error().display();
    EXPECT_EQ(located->visible, std::filesystem::canonical(dir / "a b").string());
    EXPECT_TRUE(located->place.path.ends_with("/a b")) << located->place.path;
    // Gone from its file system, the directory has no place any more.
    std::filesystem::remove(dir / "a b");
    auto removed = locate(fd, *mounts, "a b");
    ::close(fd);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(), "check a b (No such file or directory)");
}

}  // namespace
}  // namespace morvane::host_core::backup
