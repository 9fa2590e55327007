// Transfers, their contracts and time-lock windows, and the three text-coded policies:
// golden bytes, reads, and the policies' texts, codes and lookups.

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "schema_transaction/support/samples.hpp"
#include "schema_transaction/transfer.hpp"

namespace morvane::schema_transaction {
namespace {

using namespace testing;

// Pins the CBOR bytes that transfers, contracts and time-lock windows are written as, and what
// they read back as, along with three policies that travel as text. Expected bytes are joined from
// hex strings: a map header, then keys and values in the order the writer must emit them, with
// nested records encoded through the same writer. Read cases run the other way, pairing input
// bytes with either the expected record or nullopt and the exact error text. The tests share only
// constants, so their order does not matter.
std::string w(const auto& value) { return written(value); }

// The null is part of the constant because an absent contract is still written, whereas the other
// absent transfer fields are left out.
const std::string TRANSFER_CONTRACT_NULL =
    "71 74 72 61 6e 73 66 65 72 5f 63 6f 6e 74 72 61 63 74 f6";  // "transfer_contract": null
// A CBOR text header holds lengths up to 23 in its own byte. This key has 25 characters, so it
// needs 78 followed by the length, hex 19.
const std::string UNLOCK_KEY =
    "78 19 75 6e 6c 6f 63 6b 5f 64 61 74 61 66 6c 6f 77 5f 72 65 66 65 72 65 6e 63 65";
const std::string MINIMUM_FINALIZATION_KEY =
    "78 19 6d 69 6e 69 6d 75 6d 5f 66 69 6e 61 6c 69 7a 61 74 69 6f 6e 5f 74 69 6d 65";
// This is a policy's value, not a key: 27 characters, hence the header 78 1b.
const std::string DISCRETION_REVERSIBLE =
    "78 1b 4e 65 74 77 6f 72 6b 44 69 73 63 72 65 74 69 6f 6e 52 65 76 65 72 73 69 62 6c 65";
const std::string SIGNING = text_hex("signing_policy");
const std::string REVERSIBLE = text_hex("network_reversible");
const std::string PRIVACY = text_hex("privacy_policy");
// The three policies are written as null when unset, so even an empty contract has three entries.
// Its other four fields appear only when they hold something.
const std::string DEFAULT_CONTRACT =
    "a3 6e 73 69 67 6e 69 6e 67 5f 70 6f 6c 69 63 79 f6 72 6e 65 74 77 6f 72 6b 5f 72 65 76 65 72 73 69 62 6c 65"
    " f6 6e 70 72 69 76 61 63 79 5f 70 6f 6c 69 63 79 f6";

// The number in each case equals the entries of the fully set record: 8 here matches the a8 header
// of the full transfer below, and 7 the a7 of the full contract. A new field changes both places.
TEST(TransferRecords, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<Transfer>{"struct Transfer", full_transfer(), 8});
    check_conformance(ConformanceCase<TransferContract>{"struct TransferContract", full_contract(), 7});
    check_conformance(ConformanceCase<TimeLockWindow>{"struct TimeLockWindow", full_window(), 3});
}

TEST(TransferRecords, GoldenEncodings) {
    const Transfer full = full_transfer();
    Transfer fee;
    // The flag has three states: absent leaves the key out, while true and false are written as f5
    // and f4. An explicit false must not collapse into absent.
    fee.is_fee = true;
    Transfer not_fee;
    not_fee.is_fee = false;
    TransferContract empty_window;
    // A present window with no times is written as an empty map, a0, while an absent window has no
    // entry at all. This raises the contract's header from a3 to a4.
    empty_window.time_lock_window = TimeLockWindow{};
    const TransferContract contract = full_contract();
    check_goldens({
        {"default transfer", w(Transfer{}), "a1" + TRANSFER_CONTRACT_NULL},
        {"fee", w(fee), "a2" + TRANSFER_CONTRACT_NULL + "66 69 73 5f 66 65 65 f5"},
        {"not a fee", w(not_fee), "a2" + TRANSFER_CONTRACT_NULL + "66 69 73 5f 66 65 65 f4"},
        {"every transfer field", w(full),
         "a8" + text_hex("source_authenticator") + w(*full.source_authenticator) + text_hex("destination") +
             w(*full.destination) + text_hex("amount") + w(*full.amount) + text_hex("transfer_contract") +
             w(*full.transfer_contract) + text_hex("product_id") + w(*full.product_id) + UNLOCK_KEY +
             w(*full.unlock_dataflow_reference) + text_hex("escrow_id") + w(*full.escrow_id) + text_hex("is_fee") +
             "f4"},
        {"default contract", w(TransferContract{}), DEFAULT_CONTRACT},
        {"present window without times", w(empty_window),
         "a4" + SIGNING + "f6" + REVERSIBLE + "f6 70 74 69 6d 65 5f 6c 6f 63 6b 5f 77 69 6e 64 6f 77 a0" + PRIVACY + "f6"},
        {"every contract field", w(contract),
         "a7" + SIGNING + text_hex("Confirmation") + MINIMUM_FINALIZATION_KEY + w(*contract.minimum_finalization_time) +
             text_hex("min_lock_time") + w(*contract.min_lock_time) + REVERSIBLE + DISCRETION_REVERSIBLE +
             text_hex("time_lock_window") + w(*contract.time_lock_window) + text_hex("options") + "81" +
             w(contract.options[0]) + PRIVACY + text_hex("Shielded")},
        {"window without times", w(TimeLockWindow{}), "a0"},
        {"full window", w(full_window()),
         "a3" + text_hex("delay") + w(time_at(1)) + text_hex("offset") + w(time_at(2)) + text_hex("window_size") +
             w(time_at(3))},
        {"Single", w(SigningPolicy::Single), "66 53 69 6e 67 6c 65"},
        {"CounterParty", w(SigningPolicy::CounterParty), text_hex("CounterParty")},
        {"Confirmation", w(SigningPolicy::Confirmation), text_hex("Confirmation")},
        {"Irreversible", w(NetworkReversibility::Irreversible), text_hex("Irreversible")},
        {"NetworkDiscretionReversible", w(NetworkReversibility::NetworkDiscretionReversible),
         DISCRETION_REVERSIBLE},
        {"Unshielded", w(TransferPrivacyPolicy::Unshielded), text_hex("Unshielded")},
        {"Shielded", w(TransferPrivacyPolicy::Shielded), "68 53 68 69 65 6c 64 65 64"},
    });
    // One header byte, 18 for the key and 1 for the null make 20. The fee flag adds 7 bytes of key
    // and 1 of value, giving 28.
    EXPECT_EQ(to_cbor(Transfer{})->size(), 20u);
    EXPECT_EQ(to_cbor(fee)->size(), 28u);
    EXPECT_EQ(to_cbor(TransferContract{})->size(), 53u);
    // The window adds a 17-byte key and the single byte a0 to the 53 of the default contract.
    EXPECT_EQ(to_cbor(empty_window)->size(), 71u);
}

TEST(TransferRecords, Reads) {
    // Null (f6) stands for an absent field, but undefined (f7) is an error even though the message
    // calls it null. A record may also come as an array in field order, and one shorter than the
    // record leaves the rest at their defaults.
    check_reads<Transfer>({
        {"a1" + text_hex("is_fee") + "01", std::nullopt, "invalid type: integer `1`, expected a boolean"},
        {"a1" + text_hex("transfer_contract") + "f7", std::nullopt,
         "invalid type: null, expected struct TransferContract"},
        {"a1 03 f6", Transfer{}},
        {"81 f6", Transfer{}},
    });
    check_reads<TimeLockWindow>({
        {"a1" + text_hex("delay") + "f7", std::nullopt, "invalid type: null, expected struct TimeData"},
    });
    // A null list reads as an empty one, so it equals the default contract; a value of another
    // type is refused.
    check_reads<TransferContract>({
        {"a1" + text_hex("options") + "f6", TransferContract{}},
        {"a1" + text_hex("options") + "05", std::nullopt, "invalid type: integer `5`, expected a sequence"},
    });
}

// Only the policy is set, so comparing a read result with this contract also shows that no other
// field was touched.
TransferContract signing(SigningPolicy p) {
    TransferContract c;
    c.signing_policy = p;
    return c;
}
TransferContract reversible(NetworkReversibility p) {
    TransferContract c;
    c.network_reversible = p;
    return c;
}
TransferContract privacy(TransferPrivacyPolicy p) {
    TransferContract c;
    c.privacy_policy = p;
    return c;
}

// Each policy read through its field of a contract, so the optional wrapper is covered too.
TEST(TransferPolicies, ReadFromNameEmptyTextOrDecimalCode) {
    // The a1 header announces one entry, so key and item must each be exactly one complete CBOR
    // item.
    const auto in = [](const std::string& key, const std::string& item) { return "a1" + key + item; };
    const auto signing_text = [&](const char* text) { return in(SIGNING, text_hex(text)); };
    // Confirmation has code 2, so its name and the texts 2, +2, 02 and 000000002 must all give
    // this same contract.
    const TransferContract confirmation = signing(SigningPolicy::Confirmation);
    const TransferContract single = signing(SigningPolicy::Single);
    // Text is tried as a name or as a signed 32-bit decimal, and empty text means code 0. A number
    // that fits but has no name gives "Invalid enum value"; other text gives "Unknown variant".
    // Byte strings holding valid text and chunked text such as "Sin" plus "gle" are accepted, but
    // a CBOR integer is not, even when it is a valid code.
    std::vector<ReadCase<TransferContract>> cases = {
        {in(SIGNING, "60"), single},
        {in(REVERSIBLE, "60"), reversible(NetworkReversibility::Irreversible)},
        {in(PRIVACY, "60"), privacy(TransferPrivacyPolicy::Unshielded)},
        {signing_text("Confirmation"), confirmation},
        {signing_text("2"), confirmation},
        {signing_text("+2"), confirmation},
        {signing_text("02"), confirmation},
        {signing_text("000000002"), confirmation},
        {signing_text("-0"), single},
        {signing_text("+0"), single},
        {signing_text("3"), std::nullopt, "Invalid enum value: 3"},
        {signing_text("-1"), std::nullopt, "Invalid enum value: -1"},
        {signing_text("2147483647"), std::nullopt, "Invalid enum value: 2147483647"},
        {signing_text("-2147483648"), std::nullopt, "Invalid enum value: -2147483648"},
        {in(REVERSIBLE, text_hex("1")), reversible(NetworkReversibility::NetworkDiscretionReversible)},
        {in(REVERSIBLE, text_hex("2")), std::nullopt, "Invalid enum value: 2"},
        {in(PRIVACY, text_hex("Shielded")), privacy(TransferPrivacyPolicy::Shielded)},
        {in(PRIVACY, text_hex("Unshielded ")), std::nullopt, "Unknown variant: Unshielded "},
        {in(PRIVACY, "48 53 68 69 65 6c 64 65 64"), privacy(TransferPrivacyPolicy::Shielded)},
        {in(SIGNING, "7f 63 53 69 6e 63 67 6c 65 ff"), single},
        {in(SIGNING, "00"), std::nullopt, "invalid type: integer `0`, expected a string"},
        {in(SIGNING, "f6"), TransferContract{}},
        {in(SIGNING, "f7"), std::nullopt, "invalid type: null, expected a string"},
        {in(SIGNING, "42 ff fe"), std::nullopt, "invalid value: byte array, expected a string"},
    };
    // Names are case-sensitive, and a number must have digits, at most one sign and no spaces. The
    // two long numbers lie one step outside the 32-bit range, so they fail as unknown names rather
    // than as invalid codes.
    for (const char* text : {"confirmation", "CONFIRMATION", "2147483648", "-2147483649", " 1", "1 ", "+-1", "1.0",
                             "1e0", "0x1", "+", "-"}) {
        cases.push_back({signing_text(text), std::nullopt, std::string("Unknown variant: ") + text});
    }
    check_reads<TransferContract>(cases);
}

TEST(TransferPolicies, NamesAndCodes) {
    EXPECT_EQ(as_str(SigningPolicy::Single), "Single");
    EXPECT_EQ(as_str(SigningPolicy::CounterParty), "CounterParty");
    EXPECT_EQ(as_str(SigningPolicy::Confirmation), "Confirmation");
    EXPECT_EQ(as_str(NetworkReversibility::Irreversible), "Irreversible");
    EXPECT_EQ(as_str(NetworkReversibility::NetworkDiscretionReversible), "NetworkDiscretionReversible");
    EXPECT_EQ(as_str(TransferPrivacyPolicy::Unshielded), "Unshielded");
    EXPECT_EQ(as_str(TransferPrivacyPolicy::Shielded), "Shielded");

    // These codes are what decimal text in a read resolves to, so renumbering a policy would
    // change the meaning of stored input.
    EXPECT_EQ(try_from<SigningPolicy>(0), SigningPolicy::Single);
    EXPECT_EQ(try_from<SigningPolicy>(1), SigningPolicy::CounterParty);
    EXPECT_EQ(try_from<SigningPolicy>(2), SigningPolicy::Confirmation);
    EXPECT_EQ(try_from<NetworkReversibility>(0), NetworkReversibility::Irreversible);
    EXPECT_EQ(try_from<NetworkReversibility>(1), NetworkReversibility::NetworkDiscretionReversible);
    EXPECT_EQ(try_from<TransferPrivacyPolicy>(0), TransferPrivacyPolicy::Unshielded);
    EXPECT_EQ(try_from<TransferPrivacyPolicy>(1), TransferPrivacyPolicy::Shielded);
    // The failed lookup hands back the rejected code itself. For the signing policy, 3 is the
    // first code past the last name and -1 the first below zero.
    for (const std::int32_t code : {3, -1}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(try_from<SigningPolicy>(code), std::unexpected(code));
        EXPECT_EQ(try_from<NetworkReversibility>(code), std::unexpected(code));
        EXPECT_EQ(try_from<TransferPrivacyPolicy>(code), std::unexpected(code));
    }

    // A cast code has no name and so no encoding: the write fails instead of writing it.
    const auto cast = to_cbor(signing(static_cast<SigningPolicy>(7)));
    // Must stop the test here, since reading error() from a result that holds a value is
    // undefined.
    ASSERT_FALSE(cast.has_value());
    EXPECT_EQ(cast.error().display(), "no name for enum code 7");
}

}  // namespace
}  // namespace morvane::schema_transaction
