#pragma once
// The canonical form of CBOR bytes (a record as its writer wrote it). The value-tree
// route reads the bytes into a `CborValue`, canonicalises and encodes it; it is the
// reference. The direct route transcodes the bytes in one pass into the same canonical
// bytes, reordering map entries in place, and declines whatever it does not take on
// itself — every failure included — so that those inputs go the tree route and get
// exactly its result or error.

#include <optional>
#include <span>

#include "canonical_cbor/canonical.hpp"

namespace morvane::canonical_cbor {

// Read as `decode_value(cbor, false)`, canonicalised under `profile`, encoded.
CanonicalResult<Bytes> canonical_bytes_by_tree(std::span<const std::uint8_t> cbor, CanonicalProfile profile);

// The same bytes as the tree route, or nothing where the tree route must decide: any
// input it would refuse, and floats or byte strings under the Strict profile.
std::optional<Bytes> canonical_bytes_direct(std::span<const std::uint8_t> cbor, CanonicalProfile profile);

// Direct where it can, by tree otherwise.
CanonicalResult<Bytes> canonical_bytes(std::span<const std::uint8_t> cbor, CanonicalProfile profile);

}  // namespace morvane::canonical_cbor
