/*
 * Maps digests, signatures and proofs to CBOR and gives Hash its byte and hex forms. Hex text is
 * built from the encoded record, through cbor_serialize and encode_to_vec, so two hashes with
 * equal bytes but different hash_type give different text. Changing the keys of Hash would change
 * that text too.
 */
#include "schema_base/base/crypto.hpp"

#include <cstdio>
#include <cstdlib>

#include "schema_base/record_codec.hpp"

namespace morvane::schema_base {

MORVANE_CBOR_DEFINE(Hash, record<Hash>("Hash",
    field("bytes_data", &Hash::bytes_data),
    field("hash_type", &Hash::hash_type)));

MORVANE_CBOR_DEFINE(HashStageInfo, record<HashStageInfo>("HashStageInfo",
    field("struct_hash", &HashStageInfo::struct_hash),
    field("signable_hash", &HashStageInfo::signable_hash),
    field("signed_hash", &HashStageInfo::signed_hash),
    field("counter_party_hash", &HashStageInfo::counter_party_hash),
    field("confirmation_hash", &HashStageInfo::confirmation_hash)));

MORVANE_CBOR_DEFINE(RsvSignature, record<RsvSignature>("RsvSignature",
    field("r", &RsvSignature::r),
    field("s", &RsvSignature::s),
    field("v", &RsvSignature::v)));

// bytes_data and the optional rsv are independent; nothing here derives one from the other.
MORVANE_CBOR_DEFINE(Signature, record<Signature>("Signature",
    field("bytes_data", &Signature::bytes_data),
    field("signature_type", &Signature::signature_type),
    field("rsv", &Signature::rsv)));

MORVANE_CBOR_DEFINE(SignatureProof, record<SignatureProof>("SignatureProof",
    field("signature", &SignatureProof::signature),
    field("public_key", &SignatureProof::public_key)));

MORVANE_CBOR_DEFINE(MerkleProof, record<MerkleProof>("MerkleProof",
    field("merkle_hash", &MerkleProof::merkle_hash),
    field("leaf_hash", &MerkleProof::leaf_hash),
    field("node_hashes", &MerkleProof::node_hashes)));

MORVANE_CBOR_DEFINE(Proof, record<Proof>("Proof",
    field("signature", &Proof::signature),
    field("merkle", &Proof::merkle),
    field("pow_counter", &Proof::pow_counter),
    field("proof_hash", &Proof::proof_hash)));

Bytes Hash::encode_to_vec() const {
    // The return type has no room for an error, so a failed encoding ends the process instead of
    // handing back bytes that could pass for a hash.
    auto bytes = to_cbor(*this);
    if (!bytes) {
        // Writing a digest into memory has no failure mode; reaching this is a broken
        // invariant of the codec, not an input problem.
        std::fprintf(stderr, "schema record must always encode as CBOR: %s\n", bytes.error().display().c_str());
        std::abort();
    }
    // The result is a local about to be destroyed, so its buffer is moved out rather than copied.
    return std::move(*bytes);
}

std::string Hash::hex() const {
    static constexpr char DIGITS[] = "0123456789abcdef";
    const Bytes bytes = cbor_serialize();
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High half first: 0xA3 gives index 10, then 3, and so "a3".
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0xF]);
    }
    return out;
}

}  // namespace morvane::schema_base
