/*
 * Turns millisecond times into the form keys hold, and judges whether a key was derived as it
 * should be. A conformance check derives a key from a default record with the probe arguments,
 * then hands it here with the values it must show. A derivation that failed becomes an error
 * through the last function instead. Nothing is kept between calls.
 */
#include "primary_key/market_data_record.hpp"

#include <fmt/format.h>

namespace morvane::primary_key {

// For example, -1500 gives -1 second and -500000000 nanoseconds. The remainder stays within 999
// either way, so its nanoseconds fit 32 bits.
schema_base::TimeData time_data_from_ms(std::int64_t ms) {
    const std::int64_t seconds = ms / 1000;  // truncates toward zero
    return schema_base::TimeData{seconds, static_cast<std::int32_t>((ms - seconds * 1000) * 1'000'000), std::nullopt, 0};
}

Status check_derived_key(const KeyExpectation& expected, const PrimaryKeyId& key) {
    const auto fail = [&](std::string_view what) { return schema_error::fail(fmt::format("{}: {}", expected.dataset_name, what)); };

    // An element side adds at least its index to the text, so only a key without one can fail
    // here.
    if (key.to_human_readable().empty()) return fail("to_primary_key produced an empty human-readable id");
    if (!key.transaction_key_id) return fail("missing transaction_key_id (no ingestion time)");
    const auto& created_at = key.transaction_key_id->created_at;
    if (!created_at) return fail("missing ingestion created_at");
    // The probe time must come back as 1700000000 seconds and 123000000 nanoseconds.
    if (*created_at != time_data_from_ms(PROBE_INGESTION_MS)) {
        return fail("ingestion created_at did not round-trip the supplied ingestion time");
    }
    if (!key.record_element_key_id) return fail("missing record_element_key_id");
    const RecordElementKeyId& element = *key.record_element_key_id;
    if (!element.dataset_reference) return fail("missing dataset_reference");
    if (element.dataset_reference->data_type != expected.dataset_type) {
        return fail(fmt::format("dataset_reference.data_type {} != declared dataset_type {}",
                                element.dataset_reference->data_type, expected.dataset_type));
    }
    // Only the presence of the hash is checked, since the expectation carries no hash to compare.
    if (!element.data_hash) return fail("missing data_hash");
    if (element.transaction_index != PROBE_BATCH_INDEX) {
        return fail(fmt::format("transaction_index {} != supplied batch index {}", element.transaction_index,
                                PROBE_BATCH_INDEX));
    }
    if (!element.reported_key_id) return fail("missing reported_key_id");
    const ReportedKeyId& reported = *element.reported_key_id;
    if (!reported.reported_time) return fail("missing reported_time");
    if (*reported.reported_time != expected.reported_time) return fail("reported_time is not derived from source time_ms");
    // Presence is tested before the value is read; an empty identifier passes when an empty one is
    // expected.
    if (!reported.reported_identifier || *reported.reported_identifier != expected.reported_id) {
        return fail("reported_identifier is not derived from source reported_id");
    }
    return {};
}

Status key_not_derived(const KeyExpectation& expected, const canonical_cbor::Error& error) {
    return schema_error::fail(fmt::format("{}: to_primary_key failed: {}", expected.dataset_name, error.diagnostic()));
}

}  // namespace morvane::primary_key
