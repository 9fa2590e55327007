// The daemon passes HOME_RELAY_PROGRAM to every d-pod container as the relay's
// program text; it must be the Python file of the source tree, byte for byte.
#include "host_core/docker/home_relay_program.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(HomeRelayProgram, EmbeddedTextIsTheSourceFileByteForByte) {
  std::ifstream in(MORVANE_SOURCE_DIR "/src/host_core/docker/home_relay.py", std::ios::binary);
  ASSERT_TRUE(in) << "cannot open the relay program's source file";
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(morvane::host_core::docker::HOME_RELAY_PROGRAM.size(), file.size());
  EXPECT_TRUE(morvane::host_core::docker::HOME_RELAY_PROGRAM == file);
}

}  // namespace
