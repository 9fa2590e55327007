#include "native_common/blake3.hpp"

namespace morvane::native_common {

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }

Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest out{};
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
    Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finalize();
}

}  // namespace morvane::native_common
