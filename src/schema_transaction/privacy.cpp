/*
 * Gives the shielded transaction records their CBOR form, one keyed field list per record. The
 * definitions nest: a ShieldedTransaction holds inputs with their Nullifier and outputs with their
 * Commitment, so encoding the outer record applies the inner rules too. The modifiers decide what
 * an unset value does: skip_if_none and skip_if_empty drop the key, and null_as_default lets a
 * reader take null as the default.
 */
#include "schema_transaction/privacy.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_transaction {

// null_as_default concerns reading alone, so a default Nullifier still writes `algorithm` 0 and
// `revealed_at_height` 0. A height of 0 therefore does not tell an unset height from a real one.
MORVANE_CBOR_DEFINE(Nullifier, record<Nullifier>("Nullifier",
    field("nullifier_hash", &Nullifier::nullifier_hash).skip_if_none(),
    field("algorithm", &Nullifier::algorithm).null_as_default(),
    field("revealed_at_height", &Nullifier::revealed_at_height).null_as_default(),
    field("spending_transaction_id", &Nullifier::spending_transaction_id).skip_if_none()));

// An empty `parameters` list and a null one both read back as an empty vector, and that vector is
// written by leaving the key out.
MORVANE_CBOR_DEFINE(Commitment, record<Commitment>("Commitment",
    field("commitment_hash", &Commitment::commitment_hash).skip_if_none(),
    field("algorithm", &Commitment::algorithm).null_as_default(),
    field("parameters", &Commitment::parameters).skip_if_empty().null_as_default(),
    field("created_at", &Commitment::created_at).skip_if_none(),
    field("block_height", &Commitment::block_height).null_as_default()));

// `nullifier` is written as null when absent; the raw proof bytes are plain.
MORVANE_CBOR_DEFINE(ShieldedInput, record<ShieldedInput>("ShieldedInput",
    field("nullifier", &ShieldedInput::nullifier),
    field("spend_proof", &ShieldedInput::spend_proof).skip_if_none(),
    field("spent_output_reference", &ShieldedInput::spent_output_reference).skip_if_none(),
    field("raw_spend_proof", &ShieldedInput::raw_spend_proof),
    field("anchor_root", &ShieldedInput::anchor_root).skip_if_none()));

// `commitment` is written as null when absent; the four byte fields are plain.
MORVANE_CBOR_DEFINE(ShieldedOutput, record<ShieldedOutput>("ShieldedOutput",
    field("commitment", &ShieldedOutput::commitment),
    field("encrypted_note", &ShieldedOutput::encrypted_note),
    field("ephemeral_public_key", &ShieldedOutput::ephemeral_public_key),
    field("validity_proof", &ShieldedOutput::validity_proof).skip_if_none(),
    field("asset_id", &ShieldedOutput::asset_id),
    field("output_id", &ShieldedOutput::output_id).skip_if_none(),
    field("raw_validity_proof", &ShieldedOutput::raw_validity_proof),
    field("tree_position", &ShieldedOutput::tree_position).null_as_default()));

// A present `fee` of zero is written, while an absent one loses its key. `balance_proof` and
// `raw_balance_proof` travel independently; neither is filled from the other.
MORVANE_CBOR_DEFINE(ShieldedTransaction, record<ShieldedTransaction>("ShieldedTransaction",
    field("inputs", &ShieldedTransaction::inputs).skip_if_empty().null_as_default(),
    field("outputs", &ShieldedTransaction::outputs).skip_if_empty().null_as_default(),
    field("binding_signature", &ShieldedTransaction::binding_signature).skip_if_none(),
    field("algorithm", &ShieldedTransaction::algorithm).null_as_default(),
    field("transparent_value_change", &ShieldedTransaction::transparent_value_change).skip_if_none(),
    field("balance_proof", &ShieldedTransaction::balance_proof).skip_if_none(),
    field("fee", &ShieldedTransaction::fee).skip_if_none(),
    field("raw_balance_proof", &ShieldedTransaction::raw_balance_proof)));

}  // namespace morvane::schema_transaction
