#include "native_common/blake3.hpp"

#include <cstring>

extern "C" {
#include <blake3_impl.h>
}

namespace morvane::native_common {
namespace {

// An input of one chunk at most (most records) hashed by the library's block compression
// directly: the chunk's blocks chained from the IV, the last one flagged as chunk end and
// root. The root's first 32 output bytes are its chaining value, so no output block is
// expanded. It spares the incremental hasher's state copies, which cost as much as a
// compression on inputs this small.
Blake3Digest blake3_one_chunk(const std::uint8_t* p, std::size_t n) {
    std::uint32_t cv[8];
    std::memcpy(cv, IV, sizeof cv);
    std::uint8_t flags = CHUNK_START;
    for (; n > BLAKE3_BLOCK_LEN; p += BLAKE3_BLOCK_LEN, n -= BLAKE3_BLOCK_LEN) {
        blake3_compress_in_place(cv, p, BLAKE3_BLOCK_LEN, 0, flags);
        flags = 0;
    }
    std::uint8_t last[BLAKE3_BLOCK_LEN] = {};
    if (n != 0) std::memcpy(last, p, n);
    blake3_compress_in_place(cv, last, static_cast<std::uint8_t>(n), 0, flags | CHUNK_END | ROOT);
    Blake3Digest out;
    store_cv_words(out.data(), cv);
    return out;
}

}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }

Blake3Digest Blake3Hasher::finalize() const {
    Blake3Digest out{};
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
}

Blake3Digest blake3(std::span<const std::uint8_t> bytes) {
    if (bytes.size() <= BLAKE3_CHUNK_LEN) return blake3_one_chunk(bytes.data(), bytes.size());
    Blake3Hasher hasher;
    hasher.update(bytes);
    return hasher.finalize();
}

}  // namespace morvane::native_common
