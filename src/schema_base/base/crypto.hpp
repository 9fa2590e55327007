#pragma once
// Digests, signatures and proofs carried inside other records. Plain data: nothing
// here signs, verifies or combines anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/base/keys.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_base {

// A digest and a code for its kind (1: the BLAKE3 content hash).
struct Hash {
    std::vector<std::uint8_t> bytes_data;
    std::int32_t hash_type = 0;

    // Lower-case hex of the whole CBOR encoding (the map with both keys).
    std::string hex() const;
    // The CBOR bytes; a Hash always encodes.
    Bytes encode_to_vec() const;
    Bytes cbor_serialize() const { return encode_to_vec(); }

    bool operator==(const Hash&) const = default;
};
MORVANE_CBOR_DECLARE(Hash);

struct HashStageInfo {
    std::optional<Hash> struct_hash;
    std::optional<Hash> signable_hash;
    std::optional<Hash> signed_hash;
    std::optional<Hash> counter_party_hash;
    std::optional<Hash> confirmation_hash;
    bool operator==(const HashStageInfo&) const = default;
};
MORVANE_CBOR_DECLARE(HashStageInfo);

struct RsvSignature {
    std::vector<std::uint8_t> r;
    std::vector<std::uint8_t> s;
    std::optional<std::uint32_t> v;
    bool operator==(const RsvSignature&) const = default;
};
MORVANE_CBOR_DECLARE(RsvSignature);

struct Signature {
    std::vector<std::uint8_t> bytes_data;
    std::int32_t signature_type = 0;
    std::optional<RsvSignature> rsv;
    bool operator==(const Signature&) const = default;
};
MORVANE_CBOR_DECLARE(Signature);

struct SignatureProof {
    std::optional<Signature> signature;
    std::optional<PublicKey> public_key;
    bool operator==(const SignatureProof&) const = default;
};
MORVANE_CBOR_DECLARE(SignatureProof);

struct MerkleProof {
    std::optional<Hash> merkle_hash;
    std::optional<Hash> leaf_hash;
    std::vector<Hash> node_hashes;
    bool operator==(const MerkleProof&) const = default;
};
MORVANE_CBOR_DECLARE(MerkleProof);

struct Proof {
    std::vector<SignatureProof> signature;
    std::vector<MerkleProof> merkle;
    std::vector<std::vector<std::uint8_t>> pow_counter;
    std::optional<Hash> proof_hash;
    bool operator==(const Proof&) const = default;
};
MORVANE_CBOR_DECLARE(Proof);

}  // namespace morvane::schema_base
