#pragma once
// A tenant's agent tool policy and the three commands that change it: the policy itself
// (allow every tool, deny every tool, or allow the tools of a list), the retention in
// days and the allow-list cap. The records carry these settings; nothing here applies them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

// The two list-less policies: records without fields, written as an empty map. Any map
// reads as one (its keys are skipped); an array must be empty.
struct AllowAll {
    bool operator==(const AllowAll&) const = default;
};
MORVANE_CBOR_DECLARE(AllowAll);

struct DenyAll {
    bool operator==(const DenyAll&) const = default;
};
MORVANE_CBOR_DECLARE(DenyAll);

// Tool names in input order, duplicates kept; a cap per day in US cents.
struct AllowList {
    std::vector<std::string> allowed_tools;
    std::uint64_t daily_cap_usd_cents = 0;
    std::optional<std::uint64_t> override_deadline_ms;
    bool operator==(const AllowList&) const = default;
};
MORVANE_CBOR_DECLARE(AllowList);

namespace policy_config {
// Every variant carries its record, so a bare variant name never reads.
struct Kind : std::variant<AllowAll, DenyAll, AllowList> {
    using variant::variant;
    bool operator==(const Kind& other) const {
        return static_cast<const variant&>(*this) == static_cast<const variant&>(other);
    }
};
MORVANE_CBOR_DECLARE(Kind);
}  // namespace policy_config

// A present config without a kind differs from an absent config.
struct PolicyConfig {
    std::optional<policy_config::Kind> kind;
    bool operator==(const PolicyConfig&) const = default;
};
MORVANE_CBOR_DECLARE(PolicyConfig);

// The three commands, codec roots: tenant, new value, who issued it.
struct ToolPolicySet {
    std::string tenant_id;
    std::optional<PolicyConfig> config;
    std::string actor;
    bool operator==(const ToolPolicySet&) const = default;
};
MORVANE_CBOR_DECLARE(ToolPolicySet);

struct ToolPolicyRetentionSet {
    std::string tenant_id;
    std::uint32_t days = 0;
    std::string actor;
    bool operator==(const ToolPolicyRetentionSet&) const = default;
};
MORVANE_CBOR_DECLARE(ToolPolicyRetentionSet);

struct ToolPolicyAllowlistCapSet {
    std::string tenant_id;
    std::uint32_t cap = 0;
    std::string actor;
    bool operator==(const ToolPolicyAllowlistCapSet&) const = default;
};
MORVANE_CBOR_DECLARE(ToolPolicyAllowlistCapSet);

}  // namespace morvane::schema_agent
