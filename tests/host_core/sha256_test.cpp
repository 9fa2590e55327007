// The one SHA-256 of the daemon, against the published test vectors.

#include <gtest/gtest.h>

#include <string>

#include "host_core/sha256.hpp"

namespace morvane::host_core {
namespace {

TEST(Sha256, DigestsMatchThePublishedVectorsWholeOrPieceByPiece) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [bytes, digest] : cases) {
        EXPECT_EQ(sha256_hex(bytes), digest) << bytes.size();
        Sha256 pieces;
        for (std::size_t at = 0; at < bytes.size(); at += 4099) pieces.update(std::string_view(bytes).substr(at, 4099));
        EXPECT_EQ(pieces.hex(), digest) << bytes.size();
    }
}

}  // namespace
}  // namespace morvane::host_core
