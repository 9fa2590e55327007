// Other names of the work tree, read from the kernel's table of mounts.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "host_core/builder/tree/mounts.hpp"

namespace morvane::host_core::builder {
namespace {

// A line of /proc/self/mountinfo as the kernel writes it.
std::string mount_line(int id, std::string_view device, std::string_view root, std::string_view point) {
    return fmt::format("{} 1 {} {} {} rw,relatime shared:1 - ext4 /dev/vda1 rw\n", id, device, root, point);
}

TEST(TreeMounts, AMountBelowTheWorkDirectoryOrOfAPartOfItElsewhereIsAnotherName) {
    const std::string base = mount_line(20, "254:0", "/", "/") + mount_line(21, "0:22", "/", "/sys") +
                             mount_line(22, "254:0", "/run/netns", "/run/netns");
    struct Case {
        const char* what;
        std::string work;
        std::string more;  // lines after the base table
        std::optional<std::string> found;
    };
    const std::vector<Case> cases{
        {"no other mount", "/srv/w", "", std::nullopt},
        {"a directory of the checkout mounted over", "/srv/w", mount_line(30, "0:50", "/", "/srv/w/builder/repo/vendor"),
         "/srv/w/builder/repo/vendor is a mount point"},
        {"a bind mount of the same disk over a gate", "/srv/w", mount_line(30, "254:0", "/opt/x", "/srv/w/hostd"),
         "/srv/w/hostd is a mount point"},
        {"a mount in what a remake moved aside", "/srv/w",
         mount_line(30, "0:50", "/", "/srv/w/.removed-builder-17/repo/vendor"), std::nullopt},
        {"the work directory on a disk of its own", "/srv/w", mount_line(30, "254:1", "/", "/srv/w"), std::nullopt},
        {"the checkout bind-mounted elsewhere", "/srv/w", mount_line(30, "254:0", "/srv/w/builder/repo", "/mnt/open"),
         "/srv/w/builder/repo is mounted at /mnt/open"},
        {"the work directory's disk mounted elsewhere too", "/srv/w", mount_line(30, "254:0", "/", "/mnt/disk"),
         "/srv/w is mounted at /mnt/disk/srv/w"},
        {"a directory above it mounted elsewhere", "/srv/w", mount_line(30, "254:0", "/srv", "/mnt/srv"),
         "/srv/w is mounted at /mnt/srv/w"},
        {"the same path on another disk", "/srv/w", mount_line(30, "254:7", "/srv/w/builder", "/mnt/x"), std::nullopt},
        {"inside a work directory that is a mount of its own", "/srv/w",
         mount_line(30, "254:1", "/", "/srv/w") + mount_line(31, "254:1", "/builder", "/mnt/b"),
         "/srv/w/builder is mounted at /mnt/b"},
        {"names with spaces, as the kernel escapes them", "/srv/a b/w",
         mount_line(30, "254:0", "/srv/a\\040b/w/builder", "/mnt/o\\040p"), "/srv/a b/w/builder is mounted at /mnt/o p"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tree_mount_problem(c.work, base + c.more), c.found);
    }
}

}  // namespace
}  // namespace morvane::host_core::builder
