// Escrow transfers: golden bytes and the conformance row.

#include <gtest/gtest.h>

#include "schema_transaction/escrow.hpp"
#include "schema_transaction/support/samples.hpp"

namespace morvane::schema_transaction {
namespace {

using namespace testing;

// The third member of full_escrow() is an empty Transfer, so the row also covers a member that is
// present without content.
TEST(EscrowTransfer, ConformsToTheSharedRules) {
    check_conformance(ConformanceCase<EscrowTransfer>{"struct EscrowTransfer", full_escrow(), 3});
}

TEST(EscrowTransfer, GoldenEncodings) {
    EscrowTransfer out_only;
    out_only.out_transfer_policy = full_transfer();
    // Absent members are left out instead of written as null, so an empty record is an empty map.
    EXPECT_EQ(written(EscrowTransfer{}), "a0");
    EXPECT_EQ(written(out_only), to_hex(hex("a1" + text_hex("out_transfer_policy") + written(full_transfer()))));
}

}  // namespace
}  // namespace morvane::schema_transaction
