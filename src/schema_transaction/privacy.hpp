#pragma once
// Shielded transactions: inputs that reveal a nullifier, outputs that publish a
// commitment, and the proofs and raw proof bytes that bind them. Plain data: nothing
// here proves, verifies or decrypts anything, and the `algorithm` codes carry no names.
//
// The raw byte fields are always written (an empty one as an empty array) and never read
// from null; the record lists are left out when empty and read null as empty.

#include <cstdint>
#include <optional>
#include <vector>

#include "primary_key/primary_key_id.hpp"
#include "schema_base/base/crypto.hpp"
#include "schema_base/base/metadata.hpp"
#include "schema_base/base/typed_value.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_transaction {

struct Nullifier {
    std::optional<schema_base::Hash> nullifier_hash;
    std::int32_t algorithm = 0;
    std::uint64_t revealed_at_height = 0;
    std::optional<primary_key::PrimaryKeyId> spending_transaction_id;
    bool operator==(const Nullifier&) const = default;
};
MORVANE_CBOR_DECLARE(Nullifier);

struct Commitment {
    std::optional<schema_base::Hash> commitment_hash;
    std::int32_t algorithm = 0;
    std::vector<schema_base::KeyValueOption> parameters;
    std::optional<schema_base::TimeData> created_at;
    std::uint64_t block_height = 0;
    bool operator==(const Commitment&) const = default;
};
MORVANE_CBOR_DECLARE(Commitment);

struct ShieldedInput {
    std::optional<Nullifier> nullifier;
    std::optional<schema_base::Proof> spend_proof;
    std::optional<primary_key::PrimaryKeyId> spent_output_reference;
    std::vector<std::uint8_t> raw_spend_proof;
    std::optional<schema_base::Hash> anchor_root;
    bool operator==(const ShieldedInput&) const = default;
};
MORVANE_CBOR_DECLARE(ShieldedInput);

struct ShieldedOutput {
    std::optional<Commitment> commitment;
    std::vector<std::uint8_t> encrypted_note;
    std::vector<std::uint8_t> ephemeral_public_key;
    std::optional<schema_base::Proof> validity_proof;
    std::vector<std::uint8_t> asset_id;
    std::optional<primary_key::PrimaryKeyId> output_id;
    std::vector<std::uint8_t> raw_validity_proof;
    std::uint64_t tree_position = 0;
    bool operator==(const ShieldedOutput&) const = default;
};
MORVANE_CBOR_DECLARE(ShieldedOutput);

struct ShieldedTransaction {
    std::vector<ShieldedInput> inputs;
    std::vector<ShieldedOutput> outputs;
    std::optional<schema_base::Signature> binding_signature;
    std::int32_t algorithm = 0;
    std::optional<schema_base::Amount> transparent_value_change;
    std::optional<schema_base::Proof> balance_proof;
    std::optional<schema_base::Amount> fee;
    std::vector<std::uint8_t> raw_balance_proof;
    bool operator==(const ShieldedTransaction&) const = default;
};
MORVANE_CBOR_DECLARE(ShieldedTransaction);

}  // namespace morvane::schema_transaction
