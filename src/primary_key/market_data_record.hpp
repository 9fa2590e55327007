#pragma once
// Stored records: record types that derive their own primary key from their fields.
//
// A stored record type T describes itself by specialising MarketData<T> beside the
// record (the record stays plain data):
//
//   template <> struct primary_key::MarketData<Pod> {
//       static std::string_view dataset_name() { return "dpod_pod_state"; }
//       static std::int32_t dataset_type() { return 811; }      // a RecordElementDataType code
//       static std::string reported_id(const Pod& p) { return p.pod_id; }
//       static std::int64_t time_ms(const Pod& p) { return p.last_transition_ms; }
//   };
//
// `to_primary_key` is then the same for every stored type, and `conformance_check<T>`
// verifies that derivation on T's default value (see conformance_registry.hpp for the
// start-up list of these checks).

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "canonical_cbor/content_hash.hpp"
#include "primary_key/primary_key_id.hpp"
#include "schema_base/base/metadata.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::primary_key {

template <class T>
struct MarketData;  // specialised per stored record type

template <class T>
concept MarketDataRecord = std::default_initializable<T> && requires(const T& record) {
    { MarketData<T>::dataset_name() } -> std::convertible_to<std::string_view>;
    { MarketData<T>::dataset_type() } -> std::same_as<std::int32_t>;
    { MarketData<T>::reported_id(record) } -> std::same_as<std::string>;
    { MarketData<T>::time_ms(record) } -> std::same_as<std::int64_t>;
};

// Milliseconds since the epoch as a time: seconds truncated toward zero, the remainder
// (keeping the sign of `ms`) as nanoseconds, time type 0, no logical time type.
schema_base::TimeData time_data_from_ms(std::int64_t ms);

// The stored record's key: ingestion time on the transaction side; on the element side
// the record's own time and identifier, its canonical content hash, its dataset kind
// and `batch_index`. Both sides are always present; the record is only read. The one
// failure is the content hash's: a record holding a text that is not UTF-8.
template <MarketDataRecord T>
canonical_cbor::CanonicalResult<PrimaryKeyId> to_primary_key(const T& record, std::int64_t batch_index,
                                                             std::int64_t ingestion_ms) {
    using Impl = MarketData<T>;
    auto hash = canonical_cbor::canonical_content_hash(record);
    if (!hash) return std::unexpected(std::move(hash.error()));
    RecordElementKeyId element;
    element.reported_key_id = ReportedKeyId{time_data_from_ms(Impl::time_ms(record)), Impl::reported_id(record)};
    element.data_hash = std::move(*hash);
    element.dataset_reference.emplace().data_type = Impl::dataset_type();
    element.transaction_index = batch_index;
    return PrimaryKeyId{TransactionKeyId{time_data_from_ms(ingestion_ms), std::nullopt}, std::move(element)};
}

// The arguments every conformance check derives its key with.
inline constexpr std::int64_t PROBE_BATCH_INDEX = 7;
inline constexpr std::int64_t PROBE_INGESTION_MS = 1700000000123;  // 2023-11-14 22:13:20.123 UTC

// What a correctly derived key of one record must show.
struct KeyExpectation {
    std::string_view dataset_name;
    std::int32_t dataset_type = 0;
    schema_base::TimeData reported_time;  // from the record's time_ms
    std::string reported_id;
};

// Checks, in a fixed order, that `key` was derived from the probe arguments and the
// record described by `expected`; the first failing check is the error, its message
// starting with the dataset name.
Status check_derived_key(const KeyExpectation& expected, const PrimaryKeyId& key);

// The failure of a check whose key could not be derived at all.
Status key_not_derived(const KeyExpectation& expected, const canonical_cbor::Error& error);

// Derives the key of T's default value with the probe arguments and checks it.
template <MarketDataRecord T>
Status conformance_check() {
    using Impl = MarketData<T>;
    const T record{};
    const KeyExpectation expected{Impl::dataset_name(), Impl::dataset_type(), time_data_from_ms(Impl::time_ms(record)),
                                  Impl::reported_id(record)};
    const auto key = to_primary_key(record, PROBE_BATCH_INDEX, PROBE_INGESTION_MS);
    if (!key) return key_not_derived(expected, key.error());
    return check_derived_key(expected, *key);
}

// One stored record type's entry in the start-up list: its dataset and its check.
struct MarketDataConformanceEntry {
    std::string_view (*dataset_name)();
    std::int32_t (*dataset_type)();
    Status (*conformance_check)();
};

namespace detail {
template <class T>
std::string_view dataset_name_of() {
    return MarketData<T>::dataset_name();
}
template <class T>
std::int32_t dataset_type_of() {
    return MarketData<T>::dataset_type();
}
}  // namespace detail

template <MarketDataRecord T>
inline constexpr MarketDataConformanceEntry CONFORMANCE_ENTRY{&detail::dataset_name_of<T>,
                                                              &detail::dataset_type_of<T>, &conformance_check<T>};

}  // namespace morvane::primary_key
