/*
 * Raises, measures and shares out the process's open-descriptor limit. raise_descriptor_limit is
 * the one function here that changes anything; the others read the kernel's state anew on each
 * call, and descriptors_to_spare combines them. When the limit or the count cannot be read, the
 * answer is that nothing is to spare.
 */
#include "host_core/descriptor_table.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "host_core/launch/launch.hpp"

namespace morvane::host_core {
namespace {

std::size_t as_count(rlim_t value) {
    // RLIM_INFINITY and anything above the largest int become the largest int, as descriptor
    // numbers are ints.
    if (value == RLIM_INFINITY || value > std::numeric_limits<int>::max()) {
        return static_cast<std::size_t>(std::numeric_limits<int>::max());
    }
    return static_cast<std::size_t>(value);
}

}  // namespace

DescriptorLimit raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    DescriptorLimit result{as_count(limit.rlim_cur), as_count(limit.rlim_cur)};
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            // Reached only when setrlimit worked: soft 1024 and hard 4096 give before 1024 and now
            // 4096, while a refusal leaves both at 1024.
            result.now = as_count(raised.rlim_cur);
            // The programs it starts get the limit it was given: one that uses select() on
            // a descriptor above 1,023 would fail, or worse.
            launch::set_children_descriptor_limit(limit.rlim_cur);
        }
    }
    return result;
}

std::size_t descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return as_count(limit.rlim_cur);
}

std::size_t descriptor_reserve(std::size_t limit) { return std::max(DESCRIPTOR_RESERVE_LEAST, limit / 4); }

std::optional<std::size_t> open_descriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return std::nullopt;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    // The directory's own descriptor was among them.
    return count > 0 ? count - 1 : 0;
}

std::size_t descriptors_to_spare() {
    const auto open = open_descriptors();
    if (!open) return 0;
    const std::size_t limit = descriptor_limit();
    // With a limit of 1024 and 100 open, the reserve is 256 and 668 are to spare. A limit read as
    // 0 still has a reserve of 16, so the comparison below gives 0 and the subtraction cannot
    // wrap.
    const std::size_t kept = *open + descriptor_reserve(limit);
    return limit > kept ? limit - kept : 0;
}

}  // namespace morvane::host_core
