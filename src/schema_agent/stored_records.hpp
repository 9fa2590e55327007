#pragma once
// The library's stored records: each one's dataset, record kind, reported identifier and
// time, from which its primary key is derived. The program-wide conformance list of these
// types is in conformance_registry.cpp.

#include <cstdint>
#include <string>
#include <string_view>

#include "primary_key/market_data_record.hpp"
#include "primary_key/record_element_data_type.hpp"
#include "schema_agent/approval.hpp"
#include "schema_agent/dpod_profiles.hpp"

namespace morvane::primary_key {

// The identifier joins the two names unescaped: ("a::b", "c") and ("a", "b::c") share it,
// their keys still differ by the content hash.
template <>
struct MarketData<schema_agent::UserPodConfig> {
    static std::string_view dataset_name() { return "dpod_user_config"; }
    static std::int32_t dataset_type() { return static_cast<std::int32_t>(RecordElementDataType::DpodUserConfig); }
    static std::string reported_id(const schema_agent::UserPodConfig& c) { return c.user_id + "::" + c.config_name; }
    static std::int64_t time_ms(const schema_agent::UserPodConfig& c) { return c.updated_at_ms; }
};

template <>
struct MarketData<schema_agent::Pod> {
    static std::string_view dataset_name() { return "dpod_pod_state"; }
    static std::int32_t dataset_type() { return static_cast<std::int32_t>(RecordElementDataType::DpodPodState); }
    static std::string reported_id(const schema_agent::Pod& p) { return p.pod_id; }
    static std::int64_t time_ms(const schema_agent::Pod& p) { return p.last_transition_ms; }
};

template <>
struct MarketData<schema_agent::ApprovalRequest> {
    static std::string_view dataset_name() { return "approval_requests"; }
    static std::int32_t dataset_type() { return static_cast<std::int32_t>(RecordElementDataType::ApprovalRecord); }
    static std::string reported_id(const schema_agent::ApprovalRequest& r) { return r.id; }
    static std::int64_t time_ms(const schema_agent::ApprovalRequest& r) { return r.updated_at_ms; }
};

// The time joins the identifier in signed decimal: "r1::-5".
template <>
struct MarketData<schema_agent::ApprovalDecision> {
    static std::string_view dataset_name() { return "approval_decisions"; }
    static std::int32_t dataset_type() {
        return static_cast<std::int32_t>(RecordElementDataType::ApprovalDecisionRecord);
    }
    static std::string reported_id(const schema_agent::ApprovalDecision& d) {
        return d.request_id + "::" + std::to_string(d.decided_at_ms);
    }
    static std::int64_t time_ms(const schema_agent::ApprovalDecision& d) { return d.decided_at_ms; }
};

template <>
struct MarketData<schema_agent::ExecutionRecord> {
    static std::string_view dataset_name() { return "approval_executions"; }
    static std::int32_t dataset_type() {
        return static_cast<std::int32_t>(RecordElementDataType::ApprovalExecutionRecord);
    }
    static std::string reported_id(const schema_agent::ExecutionRecord& e) { return e.execution_id; }
    static std::int64_t time_ms(const schema_agent::ExecutionRecord& e) { return e.finished_at_ms; }
};

}  // namespace morvane::primary_key
