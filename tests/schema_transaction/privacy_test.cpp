// Shielded transactions, inputs, outputs, commitments and nullifiers: golden bytes,
// reads, and one conformance row per record.

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "schema_transaction/privacy.hpp"
#include "schema_transaction/support/samples.hpp"

namespace morvane::schema_transaction {
namespace {

using namespace testing;

// Each number is the record's member count and has to change together with the struct and its
// full_ sample, which sets the members by position.
TEST(ShieldedRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<ShieldedTransaction>{"struct ShieldedTransaction", full_shielded(), 8});
    check_conformance(ConformanceCase<ShieldedInput>{"struct ShieldedInput", full_input(), 5});
    check_conformance(ConformanceCase<ShieldedOutput>{"struct ShieldedOutput", full_output(), 8});
    check_conformance(ConformanceCase<Commitment>{"struct Commitment", full_commitment(), 5});
    check_conformance(ConformanceCase<Nullifier>{"struct Nullifier", full_nullifier(), 4});
}

const std::string ALGORITHM = text_hex("algorithm");
const std::string RAW_BALANCE_PROOF = text_hex("raw_balance_proof");
// An input without a nullifier still writes the key with null, so this pair appears in every input
// row that leaves the nullifier unset.
const std::string NULLIFIER_NULL = text_hex("nullifier") + "f6";
const std::string RAW_SPEND_PROOF = text_hex("raw_spend_proof");
const std::string BLOCK_HEIGHT = text_hex("block_height");
// The name has 24 characters, one more than a text header can hold in its initial byte, so the
// length moves to a second byte: 78 18. Spelling it out pins that longer header independently of
// text_hex.
const std::string TRANSPARENT_VALUE_CHANGE =
    "78 18 74 72 61 6e 73 70 61 72 65 6e 74 5f 76 61 6c 75 65 5f 63 68 61 6e 67 65";

// Everything but the algorithm stays at its default, so the rows built with this differ in a
// single integer.
ShieldedTransaction with_algorithm(std::int32_t algorithm) {
    ShieldedTransaction t;
    t.algorithm = algorithm;
    return t;
}

// The algorithm and the raw balance proof are written even at their defaults, which is why the
// smallest transaction is a map of two, with 80 for the empty proof.
std::string shielded_with_algorithm(const char* item) { return "a2" + ALGORITHM + item + RAW_BALANCE_PROOF + "80"; }

// Returns the entries without a map header, because the count depends on `middle`. Five entries
// are fixed here and asset_id always comes through `middle`, which makes a6; a validity proof
// raises that to a7 and an output id to a8. `middle` must keep the writing order: validity_proof,
// asset_id, output_id.
std::string output_with(const char* note, const std::string& middle, const char* tree_position) {
    return text_hex("commitment") + "f6" + text_hex("encrypted_note") + note + text_hex("ephemeral_public_key") + "80" +
           middle + text_hex("raw_validity_proof") + "80" + text_hex("tree_position") + tree_position;
}

TEST(ShieldedRecords, GoldenEncodings) {
    const ShieldedTransaction full = full_shielded();
    ShieldedTransaction raw_proof;
    // Raw proofs are written as arrays of integers, not as byte strings. 200 is above 23 and so
    // takes two bytes: 82 01 18 c8.
    raw_proof.raw_balance_proof = {1, 200};
    ShieldedInput anchored;
    anchored.anchor_root = hash_of(1);
    ShieldedInput raw_spend;
    raw_spend.raw_spend_proof = {0x01, 0xff};
    ShieldedOutput validated;
    validated.validity_proof = proof_with(1);
    // A copy of the previous output with an id added, so the two rows differ by one entry and show
    // where output_id is placed.
    ShieldedOutput identified = validated;
    identified.output_id = key_at(2);
    ShieldedOutput note;
    // The values sit on both sides of the short-integer limit: 0x17 (23) is the last to fit in one
    // byte, while 0x18 becomes 18 18 and 0xff becomes 18 ff.
    note.encrypted_note = {0x01, 0x17, 0x18, 0xff};
    ShieldedOutput far;
    // 2^32 is the first value that needs the eight-byte form, 1b 00 00 00 01 00 00 00 00.
    far.tree_position = 4294967296u;
    ShieldedOutput near;
    near.tree_position = 24;
    Commitment hashed;
    hashed.commitment_hash = hash_of(3);
    Commitment high;
    // The largest height that fits the four-byte form, 1a ff ff ff ff; the next height up moves to
    // 1b.
    high.block_height = 4294967295u;
    Commitment higher;
    higher.block_height = 4294967296u;
    // asset_id is written even when empty, unlike validity_proof and output_id, which disappear
    // when absent.
    const std::string empty_asset = text_hex("asset_id") + "80";
    // Nested records are inserted through written(), so these rows pin key order, entry counts and
    // which defaults are left out, while the inner bytes are pinned by each record's own rows.
    check_goldens({
        {"default transaction", written(ShieldedTransaction{}), shielded_with_algorithm("00")},
        {"every transaction field", written(full),
         "a8" + text_hex("inputs") + "81" + written(full.inputs[0]) + text_hex("outputs") + "81" +
             written(full.outputs[0]) + text_hex("binding_signature") + written(*full.binding_signature) + ALGORITHM +
             "02" + TRANSPARENT_VALUE_CHANGE + written(*full.transparent_value_change) +
             text_hex("balance_proof") + written(*full.balance_proof) + text_hex("fee") + written(*full.fee) +
             RAW_BALANCE_PROOF + "82 01 18 c8"},
        {"raw balance proof", written(raw_proof), "a2" + ALGORITHM + "00" + RAW_BALANCE_PROOF + "82 01 18 c8"},
        {"algorithm -1", written(with_algorithm(-1)), shielded_with_algorithm("20")},
        {"algorithm 24", written(with_algorithm(24)), shielded_with_algorithm("18 18")},
        {"algorithm max", written(with_algorithm(INT_MAX)), shielded_with_algorithm("1a 7f ff ff ff")},
        {"algorithm min", written(with_algorithm(INT_MIN)), shielded_with_algorithm("3a 7f ff ff ff")},
        {"default input", written(ShieldedInput{}),
         "a2 69 6e 75 6c 6c 69 66 69 65 72 f6 6f 72 61 77 5f 73 70 65 6e 64 5f 70 72 6f 6f 66 80"},
        {"input with an anchor", written(anchored),
         "a3" + NULLIFIER_NULL + RAW_SPEND_PROOF + "80" + text_hex("anchor_root") + written(hash_of(1))},
        {"raw spend proof", written(raw_spend), "a2" + NULLIFIER_NULL + RAW_SPEND_PROOF + "82 01 18 ff"},
        {"default output", written(ShieldedOutput{}),
         "a6 6a 63 6f 6d 6d 69 74 6d 65 6e 74 f6 6e 65 6e 63 72 79 70 74 65 64 5f 6e 6f 74 65 80"
         " 74 65 70 68 65 6d 65 72 61 6c 5f 70 75 62 6c 69 63 5f 6b 65 79 80 68 61 73 73 65 74 5f 69 64 80"
         " 72 72 61 77 5f 76 61 6c 69 64 69 74 79 5f 70 72 6f 6f 66 80 6d 74 72 65 65 5f 70 6f 73 69 74 69 6f 6e 00"},
        {"output with a validity proof", written(validated),
         "a7" + output_with("80", text_hex("validity_proof") + written(proof_with(1)) + empty_asset, "00")},
        {"output with a validity proof and an id", written(identified),
         "a8" + output_with("80",
                            text_hex("validity_proof") + written(proof_with(1)) + empty_asset + text_hex("output_id") +
                                written(key_at(2)),
                            "00")},
        {"encrypted note", written(note), "a6" + output_with("84 01 17 18 18 18 ff", empty_asset, "00")},
        {"tree position 2^32", written(far), "a6" + output_with("80", empty_asset, "1b 00 00 00 01 00 00 00 00")},
        {"tree position 24", written(near), "a6" + output_with("80", empty_asset, "18 18")},
        {"default commitment", written(Commitment{}),
         "a2 69 61 6c 67 6f 72 69 74 68 6d 00 6c 62 6c 6f 63 6b 5f 68 65 69 67 68 74 00"},
        {"default nullifier", written(Nullifier{}),
         "a2 69 61 6c 67 6f 72 69 74 68 6d 00 72 72 65 76 65 61 6c 65 64 5f 61 74 5f 68 65 69 67 68 74 00"},
        {"commitment with a hash", written(hashed),
         "a3" + text_hex("commitment_hash") + written(hash_of(3)) + ALGORITHM + "00" + BLOCK_HEIGHT + "00"},
        {"block height 2^32-1", written(high), "a2" + ALGORITHM + "00" + BLOCK_HEIGHT + "1a ff ff ff ff"},
        {"block height 2^32", written(higher), "a2" + ALGORITHM + "00" + BLOCK_HEIGHT + "1b 00 00 00 01 00 00 00 00"},
    });
    // 1 for the map, 10+1 for algorithm and its zero, 18+1 for raw_balance_proof and its empty
    // array: 31.
    EXPECT_EQ(to_cbor(ShieldedTransaction{})->size(), 31u);
    EXPECT_EQ(to_cbor(ShieldedInput{})->size(), 29u);
    // Six entries, each key with a one-byte value: 1 + 12 + 16 + 22 + 10 + 20 + 15 = 96.
    EXPECT_EQ(to_cbor(ShieldedOutput{})->size(), 96u);
    EXPECT_EQ(to_cbor(Commitment{})->size(), 26u);
    EXPECT_EQ(to_cbor(Nullifier{})->size(), 32u);
}

// Null is not treated alike for all members: `inputs` and `tree_position` take it as their
// default, while the raw proofs and `encrypted_note` insist on a sequence. Undefined (f7) is
// refused even for `outputs`, and a null inside a list is refused because an element has to be a
// record.
TEST(ShieldedRecords, Reads) {
    const std::string input = written(full_input());
    ShieldedTransaction two_inputs;
    // The second element comes from a bare a0: an empty map is a complete ShieldedInput with
    // defaults.
    two_inputs.inputs = {full_input(), ShieldedInput{}};
    ShieldedInput spend_12;
    // Read from integer keys, where 00 is the nullifier and 03 the raw spend proof, counted in
    // declaration order.
    spend_12.raw_spend_proof = {1, 2};
    ShieldedInput spend_7;
    // Read from an array of four although the record has five members: trailing members may be
    // left off, and anchor_root stays absent.
    spend_7.raw_spend_proof = {7};
    check_reads<ShieldedTransaction>({
        {"a1" + RAW_BALANCE_PROOF + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + RAW_BALANCE_PROOF + "43 01 02 03", std::nullopt, "invalid type: byte array, expected a sequence"},
        {"a3" + text_hex("inputs") + "f6" + text_hex("binding_signature") + "f6" + ALGORITHM + "f6",
         ShieldedTransaction{}},
        {"a1" + text_hex("inputs") + "81 f6", std::nullopt, "invalid type: null, expected struct ShieldedInput"},
        {"a1" + text_hex("inputs") + "a0", std::nullopt, "invalid type: map, expected a sequence"},
        {"a1" + text_hex("inputs") + "9f" + input + "a0 ff", two_inputs},
        {"a1" + text_hex("outputs") + "f7", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + text_hex("outputs") + "81 f6", std::nullopt, "invalid type: null, expected struct ShieldedOutput"},
    });
    check_reads<ShieldedInput>({
        {"a2 00 f6 03 82 01 02", spend_12},
        {"84 f6 f6 f6 81 07", spend_7},
        {"a1" + text_hex("nullifier") + "f7", std::nullopt, "invalid type: null, expected struct Nullifier"},
    });
    // The `nullifier` row holds a valid record under a key that ShieldedOutput does not have; it
    // is skipped whole, and the result equals the default. -1 is refused for tree_position because
    // the member is unsigned.
    check_reads<ShieldedOutput>({
        {"a1" + text_hex("commitment") + "f7", std::nullopt, "invalid type: null, expected struct Commitment"},
        {"a1" + text_hex("encrypted_note") + "f6", std::nullopt, "invalid type: null, expected a sequence"},
        {"a1" + text_hex("tree_position") + "f6", ShieldedOutput{}},
        {"a1" + text_hex("tree_position") + "20", std::nullopt, "invalid value: integer `-1`, expected u64"},
        {"a1" + text_hex("nullifier") + written(full_nullifier()), ShieldedOutput{}},
    });
    check_reads<Commitment>({
        {"a3" + ALGORITHM + "f6" + BLOCK_HEIGHT + "f6" + text_hex("parameters") + "f6", Commitment{}},
    });
}

}  // namespace
}  // namespace morvane::schema_transaction
