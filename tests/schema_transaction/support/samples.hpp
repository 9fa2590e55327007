/*
 * Builds sample records from the bottom up: small helpers turn one number into a time, key, hash
 * or proof, and the full_ functions combine these into larger records. Samples nest by calling
 * each other, so changing an inner one changes each record that contains it. Members are set by
 * position, which ties the initialisers to the declaration order of the structs. The tests pass
 * the samples to check_conformance and compare encodings through check_goldens, and some golden
 * rows repeat sample values as literal bytes.
 */
#pragma once
// Values with every field present, for the transfer, escrow, record element and shielded
// records and the records that embed them, and the shared test helpers their tests use.

#include <initializer_list>
#include <string>

#include "schema_base/base/crypto.hpp"
#include "schema_base/support/conformance.hpp"
#include "schema_base/support/golden.hpp"
#include "schema_base/support/hex.hpp"
#include "schema_base/support/read_cases.hpp"
#include "schema_transaction/escrow.hpp"
#include "schema_transaction/privacy.hpp"
#include "schema_transaction/transaction_record_element.hpp"
#include "schema_transaction/transfer.hpp"

namespace morvane::schema_transaction::testing {

using schema_base::from_cbor;
using schema_base::to_cbor;
using schema_base::testing::check_conformance;
using schema_base::testing::check_reads;
using schema_base::testing::check_union_conformance;
using schema_base::testing::ConformanceCase;
using schema_base::testing::hex;
using schema_base::testing::ReadCase;
using schema_base::testing::text_hex;
using schema_base::testing::to_hex;
using schema_base::testing::written;

// One golden row: what a value writes, against the expected bytes as spaced hex.
struct Golden {
    // Shown as the trace when the row fails, so it should be unique within its table.
    const char* name;
    std::string written;
    std::string bytes;
};
// Uses EXPECT, so one bad row does not hide the rows after it. Converting the expected bytes to
// binary and back evens out spacing, which lets rows mix spaced literals with joined pieces.
inline void check_goldens(std::initializer_list<Golden> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, to_hex(hex(c.bytes)));
    }
}

inline schema_base::TimeData time_at(std::int64_t seconds) { return schema_base::TimeData{seconds, 0, std::nullopt, 0}; }

// Fills just the transaction time; both optional parts stay absent, so two keys differ only by
// their seconds.
inline primary_key::PrimaryKeyId key_at(std::int64_t seconds) {
    return primary_key::PrimaryKeyId{primary_key::TransactionKeyId{time_at(seconds), std::nullopt}, std::nullopt};
}

// The second member is 1, the number of bytes given.
inline schema_base::Hash hash_of(std::uint8_t byte) { return schema_base::Hash{{byte}, 1}; }

// Sets proof_hash alone; the argument is what tells apart the several proofs inside one record.
inline schema_base::Proof proof_with(std::uint8_t byte) {
    schema_base::Proof p;
    p.proof_hash = hash_of(byte);
    return p;
}

inline TimeLockWindow full_window() { return TimeLockWindow{time_at(1), time_at(2), time_at(3)}; }

inline TransferContract full_contract() {
    return TransferContract{SigningPolicy::Confirmation, time_at(4), time_at(5),
                            NetworkReversibility::NetworkDiscretionReversible, full_window(),
                            {{"k", "v"}}, TransferPrivacyPolicy::Shielded};
}

// Uses different seeds for its two keys, 6 and 7, so exchanging them would change the encoding.
inline Transfer full_transfer() {
    return Transfer{address::Address{{1, 2}, 0, 0, 0},
                    address::Address{{3}, 1, 0, 0},
                    schema_base::Amount{5, 25},
                    full_contract(),
                    schema_currency::ProductId{},
                    schema_data_pipeline::CompileRuntimeDatasetReference{key_at(6), std::nullopt},
                    key_at(7),
                    false};
}

inline EscrowTransfer full_escrow() { return EscrowTransfer{key_at(8), full_transfer(), Transfer{}}; }

inline TransactionProof full_proof() {
    return TransactionProof{proof_with(1), proof_with(2), proof_with(3), proof_with(4), {proof_with(5), proof_with(6)}};
}

inline TransactionOptions full_options() {
    return TransactionOptions{time_at(1), hash_of(2), TimeSponsor{time_at(3), proof_with(4)}, -3, {{"k", "v"}},
                              DebugParameters{false}};
}

// The stage info is built separately because just its struct_hash is set.
inline TransactionMetadata full_metadata() {
    schema_base::HashStageInfo stages;
    stages.struct_hash = hash_of(9);
    return TransactionMetadata{1, -2, stages, full_proof(), TransactionStatistics{1, 2, 3, 4, 5}};
}

inline TransactionRecordElement full_record_element() {
    return TransactionRecordElement{full_metadata(), full_options(), key_at(1)};
}

// Height 4294967296 is 2^32, so this sample exercises a value that a 32-bit member would lose.
inline Nullifier full_nullifier() { return Nullifier{hash_of(1), -1, 4294967296u, key_at(1)}; }
inline Commitment full_commitment() { return Commitment{hash_of(2), 7, {{"p", "q"}}, time_at(3), 24}; }
inline ShieldedInput full_input() { return ShieldedInput{full_nullifier(), proof_with(4), key_at(5), {1, 200}, hash_of(6)}; }
inline ShieldedOutput full_output() {
    return ShieldedOutput{full_commitment(), {1}, {2}, proof_with(7), {3}, key_at(8), {4}, 5};
}
// The golden row for every transaction field depends on these values: one input and one output
// give the two 81 headers, algorithm 2 gives 02, and {1, 200} gives 82 01 18 c8. Change them
// together.
inline ShieldedTransaction full_shielded() {
    return ShieldedTransaction{{full_input()}, {full_output()}, schema_base::Signature{{9}, 1, std::nullopt}, 2,
                               schema_base::Amount{1, 2}, proof_with(10), schema_base::Amount{3, 4}, {1, 200}};
}

}  // namespace morvane::schema_transaction::testing
