#include "native_common/blake3.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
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

// Deterministic filler bytes.
std::vector<std::uint8_t> filler(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    std::uint32_t x = 1;
    for (auto& b : data) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return data;
}

// b3sum's digests of `inputs`, in order, each written to a file of its own.
std::vector<std::string> b3sum(const std::vector<std::vector<std::uint8_t>>& inputs) {
    std::vector<std::filesystem::path> paths;
    std::string command = "b3sum --no-names";
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        paths.push_back(std::filesystem::temp_directory_path() / fmt::format("blake3-{}-{}.bin", ::getpid(), i));
        std::ofstream(paths.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(inputs[i].data()), static_cast<std::streamsize>(inputs[i].size()));
        command += fmt::format(" '{}'", paths.back().string());
    }
    std::vector<std::string> digests;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[128] = {};
        while (std::fgets(buf, sizeof buf, p)) digests.emplace_back(buf, 64);
        ::pclose(p);
    }
    for (const auto& path : paths) std::filesystem::remove(path);
    return digests;
}

TEST(Blake3, KnownDigests) {
    EXPECT_EQ(hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    const std::uint8_t empty_map[] = {0xa0};
    EXPECT_EQ(hex(blake3(empty_map)), "1f94cbf313b3ce23257a7251ea0fc95a24556ea611e4f8f475e549971baedb02");
}

TEST(Blake3, LongInputAgreesWithB3sum) {
    // Several MiB, so that the wide SIMD kernels and the tree mode both run.
    const std::vector<std::uint8_t> data = filler(6 * 1024 * 1024 + 12345);
    const auto expected = b3sum({data});
    ASSERT_EQ(expected.size(), 1u) << "b3sum not available";
    EXPECT_EQ(hex(blake3(data)), expected[0]);

    Blake3Hasher pieces;
    for (std::size_t at = 0; at < data.size(); at += 100'003) {
        pieces.update(std::span(data).subspan(at, std::min<std::size_t>(100'003, data.size() - at)));
    }
    EXPECT_EQ(hex(pieces.finalize()), expected[0]);
}

// Inputs of one chunk (1024 bytes) or less take a shorter route than longer ones: around
// the block and chunk boundaries it must agree with b3sum, and at every length up to two
// chunks with the incremental hasher fed a few bytes at a time.
TEST(Blake3, ShortInputsAgreeWithB3sumAndTheIncrementalHasher) {
    const std::vector<std::uint8_t> data = filler(2 * 1024 + 1);
    const std::size_t lengths[] = {1, 63, 64, 65, 128, 129, 1023, 1024, 1025};
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const std::size_t n : lengths) inputs.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    const auto expected = b3sum(inputs);
    ASSERT_EQ(expected.size(), inputs.size()) << "b3sum not available";
    for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(hex(blake3(inputs[i])), expected[i]) << lengths[i] << " bytes";

    for (std::size_t n = 0; n <= data.size(); ++n) {
        Blake3Hasher pieces;
        for (std::size_t at = 0; at < n; at += 7) pieces.update(std::span(data).subspan(at, std::min<std::size_t>(7, n - at)));
        ASSERT_EQ(hex(blake3(std::span(data).first(n))), hex(pieces.finalize())) << n << " bytes";
    }
}

}  // namespace
}  // namespace morvane::native_common
