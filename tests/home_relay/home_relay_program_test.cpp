// The daemon passes HOME_RELAY_PROGRAM to every d-pod container as the relay's
// program text; it must be the Python file of the source tree, byte for byte.
#include "host_core/docker/home_relay_program.hpp"
#include "host_core/plan/container_config.hpp"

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

// The cluster relay admits links by the descriptors it shares out, which the program caps
// at MAX_DESCRIPTORS: the sidecar is started with that many, so the home never has less
// room than the cluster relay may fill.
TEST(HomeRelayProgram, SidecarIsStartedWithTheMostDescriptorsTheProgramSharesOut) {
  const std::string_view program = morvane::host_core::docker::HOME_RELAY_PROGRAM;
  constexpr std::string_view name = "\nMAX_DESCRIPTORS = ";
  const auto at = program.find(name);
  ASSERT_NE(at, std::string_view::npos);
  const auto value = program.substr(at + name.size(), program.find('\n', at + 1) - at - name.size());
  EXPECT_EQ(std::to_string(morvane::host_core::plan::SIDECAR_OPEN_FILES), value);
}

}  // namespace
