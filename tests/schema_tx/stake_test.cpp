// Stake declarations and withdrawals: golden bytes, reads and conformance rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "schema_tx/finance/stake.hpp"
#include "schema_tx/support/samples.hpp"

namespace morvane::schema_tx {
namespace {

using namespace testing;

TEST(StakeRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<StakeDeclaration>{"struct StakeDeclaration", StakeDeclaration{full_escrow(), -3}, 2});
    check_conformance(
        ConformanceCase<StakeWithdrawal>{"struct StakeWithdrawal", StakeWithdrawal{key_at(1), full_escrow()}, 2});
}

TEST(StakeRecords, GoldenEncodings) {
    EXPECT_EQ(written(StakeDeclaration{}), "a1 6e 72 69 73 6b 5f 74 6f 6c 65 72 61 6e 63 65 00");
    EXPECT_EQ(written(StakeWithdrawal{}), "a0");
    EXPECT_EQ(written(StakeWithdrawal{key_at(1), full_escrow()}),
              to_hex(hex("a2 74 73 74 61 6b 65 5f 64 65 63 6c 61 72 61 74 69 6f 6e 5f 69 64" + written(key_at(1)) +
                         "6f 65 73 63 72 6f 77 5f 74 72 61 6e 73 66 65 72" + written(full_escrow()))));
}

// `escrow_transfer` is element 0 of a declaration but element 1 of a withdrawal, so the
// same two nulls reach a strict integer in one and an optional record in the other.
TEST(StakeRecords, Reads) {
    check_reads<StakeDeclaration>({
        {"81 f6", StakeDeclaration{}},
        {"82 f6 f6", std::nullopt, "invalid type: null, expected i32"},
        {"a1" + text_hex("escrow_transfer") + "05", std::nullopt,
         "invalid type: integer `5`, expected struct EscrowTransfer"},
    });
    check_reads<StakeWithdrawal>({
        {"82 f6 f6", StakeWithdrawal{}},
        {"a1" + text_hex("stake_declaration_id") + "61 78", std::nullopt,
         "invalid type: string \"x\", expected struct PrimaryKeyId"},
    });
}

}  // namespace
}  // namespace morvane::schema_tx
