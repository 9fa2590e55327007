#pragma once
// Stored record types of this test program, registered in its conformance registry in
// the order listed in stored_records.cpp.

#include <cstdint>
#include <string>
#include <vector>

#include "primary_key/market_data_record.hpp"
#include "schema_base/record.hpp"

namespace morvane::primary_key::testing {

// Shaped like a user's configuration: an identifier joined from two fields, a time.
struct ProbeConfig {
    std::string user_id;
    std::string config_name;
    std::int64_t updated_at_ms = 0;
    std::vector<std::string> notes;
    bool operator==(const ProbeConfig&) const = default;
};
MORVANE_CBOR_DECLARE(ProbeConfig);

// Shaped like a decision: the identifier carries the time in decimal.
struct ProbeDecision {
    std::string request_id;
    std::int64_t decided_at_ms = 0;
    bool operator==(const ProbeDecision&) const = default;
};
MORVANE_CBOR_DECLARE(ProbeDecision);

}  // namespace morvane::primary_key::testing

namespace morvane::primary_key {

template <>
struct MarketData<testing::ProbeConfig> {
    static std::string_view dataset_name() { return "probe_configs"; }
    static std::int32_t dataset_type() { return 810; }
    static std::string reported_id(const testing::ProbeConfig& r) { return r.user_id + "::" + r.config_name; }
    static std::int64_t time_ms(const testing::ProbeConfig& r) { return r.updated_at_ms; }
};

template <>
struct MarketData<testing::ProbeDecision> {
    static std::string_view dataset_name() { return "probe_decisions"; }
    static std::int32_t dataset_type() { return 521; }
    static std::string reported_id(const testing::ProbeDecision& r) {
        return r.request_id + "::" + std::to_string(r.decided_at_ms);
    }
    static std::int64_t time_ms(const testing::ProbeDecision& r) { return r.decided_at_ms; }
};

}  // namespace morvane::primary_key
