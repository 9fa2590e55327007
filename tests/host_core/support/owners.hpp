#pragma once
// The user that owns what another party plants in the tests, and the helpers that hand a
// planted file to it or set its mode, failing the test when they cannot.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace morvane::test {

// An unprivileged user and group of its own (nobody) that owns nothing of the daemon's.
inline constexpr uid_t NOBODY = 65534;

inline void chmod_to(const std::filesystem::path& path, mode_t mode) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

inline void give_away(const std::filesystem::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), NOBODY, NOBODY), 0) << path;
}

}  // namespace morvane::test
