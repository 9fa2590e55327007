// What the check of a child's search path costs: launch::checked_path_value over the
// directories given (the machine's usual binary directories by default), each directory
// walked to and every program in it held to the rule of a program the daemon runs, beside
// a bare listing that only looks at every entry (readdir and fstatat without following).
//
//   search_path_bench [--rounds N] [DIR...]
//
// Each figure is the median of the rounds, the page and dentry caches warm.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host_core/launch/program.hpp"
#include "median_ms.hpp"

namespace fs = std::filesystem;

namespace {

// Entries looked at: every name of every directory, with its own status.
std::size_t bare_listing(const std::vector<fs::path>& dirs) {
    std::size_t seen = 0;
    for (const auto& dir : dirs) {
        DIR* listing = ::opendir(dir.c_str());
        if (listing == nullptr) continue;
        while (const dirent* entry = ::readdir(listing)) {
            struct stat info {};
            if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) ++seen;
        }
        ::closedir(listing);
    }
    return seen;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t rounds = 21;
    std::vector<fs::path> dirs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::strtoul(argv[++i], nullptr, 10);
        } else {
            dirs.emplace_back(argv[i]);
        }
    }
    if (dirs.empty()) dirs = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
    const std::size_t entries = bare_listing(dirs);
    std::string kept;
    const double checked = bench::median_ms(rounds, [&] { kept = morvane::host_core::launch::checked_path_value(dirs); });
    const double bare = bench::median_ms(rounds, [&] { (void)bare_listing(dirs); });
    fmt::print("{} directories, {} entries\n", dirs.size(), entries);
    fmt::print("kept: {}\n", kept);
    fmt::print("checked_path_value  {:8.3f} ms\nbare listing        {:8.3f} ms\n", checked, bare);
}
