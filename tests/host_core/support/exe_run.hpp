#pragma once
// Runs the built morvane-hostd (path in MORVANE_HOSTD_EXE) with the given arguments,
// which may hold any bytes, and collects its exit status and both output streams.
// A run that takes longer than `limit` is killed and reported with status -1.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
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

// An executable started in the background, over this process's environment with
// `extra_env` set, its output going to files in `output_dir`. Killed when dropped.
class Background {
public:
    Background(const std::string& exe, const std::vector<std::string>& args,
               const std::vector<std::pair<std::string, std::string>>& extra_env,
               const std::filesystem::path& output_dir);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signo) const;
    // The exit status (128 + signal for a signal), or nothing when it is still running
    // after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);
    std::string out() const;
    std::string err() const;

private:
    std::filesystem::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The processes whose parent is `parent` at this moment, read from /proc.
std::vector<pid_t> children_of(pid_t parent);

}  // namespace morvane::test
