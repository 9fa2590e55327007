#pragma once
// The real executable as a user starts it: a fresh HOME under a test directory, its
// output going to files there, the caller's environment less anything that would change
// what it does (HOME, API key, log settings, TLS trust, proxies).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/ends_with_test.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace morvane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // In one piece: a character at a time takes seconds for a large file in this build.
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The executable started in a fresh HOME with its output going to files.
class Hostd {
public:
    // An `extra_env` entry replaces the variable of that name.
    // `before_exec` runs in the child between fork and exec (async-signal-safe calls only,
    // such as entering a namespace); when it returns false the child ends with status 125.
    // `program` starts another executable the same way (a stand-in of a peer).
    Hostd(const fs::path& root, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
          const std::function<bool()>& before_exec = {}, const char* program = nullptr)
        : out_(root / ("stdout-" + std::to_string(++count_))), err_(root / ("stderr-" + std::to_string(count_))) {
        const char* exe = program ? program : std::getenv("MORVANE_HOSTD_EXE");
        EXPECT_NE(exe, nullptr) << "MORVANE_HOSTD_EXE is not set";
        auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::set<std::string> given;
        for (const auto& e : extra_env) given.insert(name_of(e));
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = name_of(entry);
            if (given.contains(name) || name == "HOME" || name == "MORVANE_API_KEY" || name == "LOG_FORMAT" ||
                name == "RUST_LOG" || name == "SSL_CERT_FILE" || name == "SSL_CERT_DIR" || name.ends_with("_proxy") ||
                name.ends_with("_PROXY"))
                continue;
            env_text.push_back(entry);
        }
        if (!given.contains("HOME")) env_text.push_back("HOME=" + (root / "home").string());
        if (!given.contains("LOG_FORMAT")) env_text.push_back("LOG_FORMAT=text");
        for (const auto& e : extra_env) env_text.push_back(e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text{exe ? exe : "/nonexistent"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        const pid_t test = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            morvane::test::end_with_test(test);
            int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(e, 2);
            if (before_exec && !before_exec()) ::_exit(125);
            morvane::test::end_with_test(test);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Hostd() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    void signal(int sig) const { ::kill(pid_, sig); }
    // To every process of its group, when `before_exec` made it lead a group of its own.
    void signal_group(int sig) const { ::kill(-pid_, sig); }
    pid_t pid() const { return pid_; }

    // The exit status, or nothing when it did not end within `limit` (it is then killed).
    std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
        if (status_) return status_;
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    static inline int count_ = 0;
    fs::path out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The most resident memory a running process has had, in KiB; 0 once it has gone.
inline std::size_t peak_rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    }
    return 0;
}

// Waits for `run` to end, up to `limit`, reading its peak memory (KiB) until just before.
// Only once it runs the executable: until its exec the child is a copy of this process,
// with this process's memory.
inline std::pair<std::optional<int>, std::size_t> wait_measuring_peak(Hostd& run, std::chrono::seconds limit) {
    const auto started = std::chrono::steady_clock::now();
    std::size_t peak_kib = 0;
    std::optional<int> status;
    while (!status && std::chrono::steady_clock::now() - started < limit) {
        std::error_code ec;
        const auto exe = fs::read_symlink("/proc/" + std::to_string(run.pid()) + "/exe", ec);
        if (!ec && exe.filename() == "morvane-hostd") peak_kib = std::max(peak_kib, peak_rss_kib(run.pid()));
        status = run.wait(50ms);
    }
    return {status, peak_kib};
}

}  // namespace morvane::e2e
