// What a test starts and leaves running (a daemon, a peer's stand-in) ends with the test
// however the test ends, SIGKILL at ctest's time limit included: nothing is left behind
// to take the CPU of the tests after it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host_core/support/exe_run.hpp"

namespace morvane::test {
namespace {

// Whether process `pid` has ended: it is gone, or a zombie that nobody reaps yet.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto state = text.find(") ");
    return state != std::string::npos && state + 2 < text.size() && (text[state + 2] == 'Z' || text[state + 2] == 'X');
}

TEST(TestChildren, WhatAKilledTestLeftRunningEndsWithIt) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("morvane-test-children-" + std::to_string(::getpid()));
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    // A test process of its own, which starts a long sleep and is then killed.
    const pid_t test = ::fork();
    ASSERT_GE(test, 0);
    if (test == 0) {
        ::close(report[0]);
        Background sleeper("/bin/sleep", {"300"}, {}, dir);
        const pid_t pid = sleeper.pid();
        (void)!::write(report[1], &pid, sizeof pid);
        for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ::close(report[0]);
    ASSERT_GT(sleeper, 0);
    EXPECT_FALSE(has_ended(sleeper));

    ASSERT_EQ(::kill(test, SIGKILL), 0);
    ASSERT_EQ(::waitpid(test, nullptr, 0), test);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!has_ended(sleeper) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool ended = has_ended(sleeper);
    if (!ended) ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(ended) << "the sleep started by a killed test still runs";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvane::test
