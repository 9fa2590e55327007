/*
 * Gives transfers, their contract terms and the three policies their CBOR form. Each policy has
 * one name table that serves its codec, as_str and try_from, so an edit to a row reaches all
 * three. The records nest: a Transfer carries a TransferContract, which carries the policies and
 * the TimeLockWindow. A new enumerator needs a row in its table before it has a name.
 */
#include "schema_transaction/transfer.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_transaction {

namespace {
// An empty text reads as the code-0 variant, so `signing_policy: ""` is Single and
// `privacy_policy: ""` is Unshielded: intended, an empty policy text means the default one.
constexpr auto SIGNING_POLICIES = schema_base::text_enum<SigningPolicy>({
    {"Single", SigningPolicy::Single},
    {"CounterParty", SigningPolicy::CounterParty},
    {"Confirmation", SigningPolicy::Confirmation},
});
// Code 1 gives NetworkDiscretionReversible. Code 2 has no row, so try_from returns 2 as the error,
// and as_str of a value cast from 2 gives "".
constexpr auto NETWORK_REVERSIBILITIES = schema_base::text_enum<NetworkReversibility>({
    {"Irreversible", NetworkReversibility::Irreversible},
    {"NetworkDiscretionReversible", NetworkReversibility::NetworkDiscretionReversible},
});
// These names are the text on the wire, so renaming a row changes what is written.
constexpr auto TRANSFER_PRIVACY_POLICIES = schema_base::text_enum<TransferPrivacyPolicy>({
    {"Unshielded", TransferPrivacyPolicy::Unshielded},
    {"Shielded", TransferPrivacyPolicy::Shielded},
});
}  // namespace

// Shielded, for example, is written as the text "Shielded" and may also be read from the text "1",
// but not from the integer 1.
MORVANE_CBOR_DEFINE(SigningPolicy, SIGNING_POLICIES);
MORVANE_CBOR_DEFINE(NetworkReversibility, NETWORK_REVERSIBILITIES);
MORVANE_CBOR_DEFINE(TransferPrivacyPolicy, TRANSFER_PRIVACY_POLICIES);

std::string_view as_str(SigningPolicy policy) { return SIGNING_POLICIES.name_of(policy); }
std::string_view as_str(NetworkReversibility policy) { return NETWORK_REVERSIBILITIES.name_of(policy); }
std::string_view as_str(TransferPrivacyPolicy policy) { return TRANSFER_PRIVACY_POLICIES.name_of(policy); }

// The primary template has no body, so a policy type needs its own specialization, declared in the
// header and defined here, or a call for it will not link.
template <>
std::expected<SigningPolicy, std::int32_t> try_from<SigningPolicy>(std::int32_t code) {
    return SIGNING_POLICIES.from_code(code);
}
template <>
std::expected<NetworkReversibility, std::int32_t> try_from<NetworkReversibility>(std::int32_t code) {
    return NETWORK_REVERSIBILITIES.from_code(code);
}
template <>
std::expected<TransferPrivacyPolicy, std::int32_t> try_from<TransferPrivacyPolicy>(std::int32_t code) {
    return TRANSFER_PRIVACY_POLICIES.from_code(code);
}

// The three times are independent, and nothing here compares `window_size` with `delay` or
// `offset`. A window with none set becomes an empty map, so TransferContract can tell it from a
// missing window.
MORVANE_CBOR_DEFINE(TimeLockWindow, record<TimeLockWindow>("TimeLockWindow",
    field("delay", &TimeLockWindow::delay).skip_if_none(),
    field("offset", &TimeLockWindow::offset).skip_if_none(),
    field("window_size", &TimeLockWindow::window_size).skip_if_none()));

// The three policies are written as null when absent, the times and the window left out.
MORVANE_CBOR_DEFINE(TransferContract, record<TransferContract>("TransferContract",
    field("signing_policy", &TransferContract::signing_policy),
    field("minimum_finalization_time", &TransferContract::minimum_finalization_time).skip_if_none(),
    field("min_lock_time", &TransferContract::min_lock_time).skip_if_none(),
    field("network_reversible", &TransferContract::network_reversible),
    field("time_lock_window", &TransferContract::time_lock_window).skip_if_none(),
    field("options", &TransferContract::options).skip_if_empty().null_as_default(),
    field("privacy_policy", &TransferContract::privacy_policy)));

// Only `transfer_contract` is written when absent (as null).
MORVANE_CBOR_DEFINE(Transfer, record<Transfer>("Transfer",
    field("source_authenticator", &Transfer::source_authenticator).skip_if_none(),
    field("destination", &Transfer::destination).skip_if_none(),
    field("amount", &Transfer::amount).skip_if_none(),
    field("transfer_contract", &Transfer::transfer_contract),
    field("product_id", &Transfer::product_id).skip_if_none(),
    field("unlock_dataflow_reference", &Transfer::unlock_dataflow_reference).skip_if_none(),
    field("escrow_id", &Transfer::escrow_id).skip_if_none(),
    field("is_fee", &Transfer::is_fee).skip_if_none()));

}  // namespace morvane::schema_transaction
