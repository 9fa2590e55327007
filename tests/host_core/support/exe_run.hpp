#pragma once
// Runs the built morvane-hostd (path in MORVANE_HOSTD_EXE) with the given arguments,
// which may hold any bytes, and collects its exit status and both output streams.
// A run that takes longer than `limit` is killed and reported with status -1.

#include <chrono>
#include <string>
#include <vector>

namespace morvane::test {

struct ExeRun {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// The executable under test; fails the calling test when the variable is not set.
std::string hostd_exe();

ExeRun run_hostd(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& extra_env = {},
                 std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace morvane::test
