#pragma once
// One transfer between two addresses, the contract terms attached to it, and the three
// text-coded policies of those terms. Plain data: nothing here moves, locks or checks
// anything.
//
// Absence is a value of its own throughout: `is_fee` has three states, and a contract
// holding a time-lock window with no time set differs from one without a window.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "address/address.hpp"
#include "primary_key/primary_key_id.hpp"
#include "schema_base/base/metadata.hpp"
#include "schema_base/base/typed_value.hpp"
#include "schema_base/record.hpp"
#include "schema_currency/product.hpp"
#include "schema_data_pipeline/compile_runtime_reference.hpp"

namespace morvane::schema_transaction {

// The three policies travel as their variant name; a reader also takes "" (the code-0
// variant) and a decimal code written as text, never a CBOR integer.
enum class SigningPolicy : std::int32_t { Single = 0, CounterParty = 1, Confirmation = 2 };
MORVANE_CBOR_DECLARE(SigningPolicy);

enum class NetworkReversibility : std::int32_t { Irreversible = 0, NetworkDiscretionReversible = 1 };
MORVANE_CBOR_DECLARE(NetworkReversibility);

enum class TransferPrivacyPolicy : std::int32_t { Unshielded = 0, Shielded = 1 };
MORVANE_CBOR_DECLARE(TransferPrivacyPolicy);

// The variant's name; "" for a value cast from a code that has none.
std::string_view as_str(SigningPolicy policy);
std::string_view as_str(NetworkReversibility policy);
std::string_view as_str(TransferPrivacyPolicy policy);

// The policy with this code, or the code back when the policy has no such variant.
template <class Policy>
std::expected<Policy, std::int32_t> try_from(std::int32_t code);
template <>
std::expected<SigningPolicy, std::int32_t> try_from<SigningPolicy>(std::int32_t code);
template <>
std::expected<NetworkReversibility, std::int32_t> try_from<NetworkReversibility>(std::int32_t code);
template <>
std::expected<TransferPrivacyPolicy, std::int32_t> try_from<TransferPrivacyPolicy>(std::int32_t code);

struct TimeLockWindow {
    std::optional<schema_base::TimeData> delay;
    std::optional<schema_base::TimeData> offset;
    std::optional<schema_base::TimeData> window_size;
    bool operator==(const TimeLockWindow&) const = default;
};
MORVANE_CBOR_DECLARE(TimeLockWindow);

struct TransferContract {
    std::optional<SigningPolicy> signing_policy;
    std::optional<schema_base::TimeData> minimum_finalization_time;
    std::optional<schema_base::TimeData> min_lock_time;
    std::optional<NetworkReversibility> network_reversible;
    std::optional<TimeLockWindow> time_lock_window;
    std::vector<schema_base::KeyValueOption> options;  // in order, duplicates kept
    std::optional<TransferPrivacyPolicy> privacy_policy;
    bool operator==(const TransferContract&) const = default;
};
MORVANE_CBOR_DECLARE(TransferContract);

struct Transfer {
    std::optional<address::Address> source_authenticator;
    std::optional<address::Address> destination;
    std::optional<schema_base::Amount> amount;
    std::optional<TransferContract> transfer_contract;
    std::optional<schema_currency::ProductId> product_id;
    std::optional<schema_data_pipeline::CompileRuntimeDatasetReference> unlock_dataflow_reference;
    std::optional<primary_key::PrimaryKeyId> escrow_id;
    std::optional<bool> is_fee;
    bool operator==(const Transfer&) const = default;
};
MORVANE_CBOR_DECLARE(Transfer);

}  // namespace morvane::schema_transaction
