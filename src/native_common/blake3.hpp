#pragma once
// The 32-byte BLAKE3 digest, over the reference implementation with run-time SIMD dispatch.

#include <array>
#include <cstdint>
#include <span>

#include <blake3.h>

namespace morvane::native_common {

using Blake3Digest = std::array<std::uint8_t, 32>;

Blake3Digest blake3(std::span<const std::uint8_t> bytes);

// Incremental form for content fed in pieces.
class Blake3Hasher {
public:
    Blake3Hasher();
    void update(std::span<const std::uint8_t> bytes);
    Blake3Digest finalize() const;

private:
    blake3_hasher state_;
};

}  // namespace morvane::native_common
