#include "native_common/blake3.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace morvane::native_common {
namespace {

std::string hex(const Blake3Digest& d) {
    std::string out;
    for (auto b : d) out += fmt::format("{:02x}", b);
    return out;
}

TEST(Blake3, KnownDigests) {
    EXPECT_EQ(hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    const std::uint8_t empty_map[] = {0xa0};
    EXPECT_EQ(hex(blake3(empty_map)), "1f94cbf313b3ce23257a7251ea0fc95a24556ea611e4f8f475e549971baedb02");
}

TEST(Blake3, LongInputAgreesWithB3sum) {
    // Several MiB, so that the wide SIMD kernels and the tree mode both run.
    std::vector<std::uint8_t> data(6 * 1024 * 1024 + 12345);
    std::uint32_t x = 1;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    const auto path = std::filesystem::temp_directory_path() / fmt::format("blake3-{}.bin", ::getpid());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
    std::string expected;
    if (FILE* p = ::popen(fmt::format("b3sum --no-names '{}'", path.string()).c_str(), "r")) {
        char buf[128] = {};
        if (std::fgets(buf, sizeof buf, p)) expected = buf;
        ::pclose(p);
    }
    std::filesystem::remove(path);
    ASSERT_GE(expected.size(), 64u) << "b3sum not available";
    EXPECT_EQ(hex(blake3(data)), expected.substr(0, 64));

    Blake3Hasher pieces;
    for (std::size_t at = 0; at < data.size(); at += 100'003) {
        pieces.update(std::span(data).subspan(at, std::min<std::size_t>(100'003, data.size() - at)));
    }
    EXPECT_EQ(hex(pieces.finalize()), expected.substr(0, 64));
}

}  // namespace
}  // namespace morvane::native_common
