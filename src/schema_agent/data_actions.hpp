#pragma once
// Proposed data, agent and free-form actions awaiting a human approval: a database
// mutation, a data purge, a data export, the start of another agent, an evaluation run
// and a custom action named by its own type text. Nothing here touches a database,
// starts an agent or runs an evaluation.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_agent {

// A free-form action; `payload_json` holds raw bytes, written as an array of integers.
struct CustomAction {
    std::string action_type;
    std::string description;
    std::vector<std::uint8_t> payload_json;
    std::int32_t suggested_risk = 0;
    bool operator==(const CustomAction&) const = default;
};
MORVANE_CBOR_DECLARE(CustomAction);

// Shares its shape with `DataPurgeAction`: each reads the other's array form, and the
// common `estimated_rows_affected` and `purpose` carry over between their maps.
struct DatabaseMutationAction {
    std::string database_url_alias;
    std::string query;
    std::string query_type;
    std::int64_t estimated_rows_affected = 0;
    bool is_destructive = false;
    std::string purpose;
    bool operator==(const DatabaseMutationAction&) const = default;
};
MORVANE_CBOR_DECLARE(DatabaseMutationAction);

struct DataPurgeAction {
    std::string dataset_name;
    std::string storage_backend;
    std::string filter_criteria;
    std::int64_t estimated_rows_affected = 0;
    bool is_full_delete = false;
    std::string purpose;
    bool operator==(const DataPurgeAction&) const = default;
};
MORVANE_CBOR_DECLARE(DataPurgeAction);

struct DataExportAction {
    std::string dataset_name;
    std::string destination;
    std::string format;
    std::int64_t estimated_row_count = 0;
    bool contains_pii = false;
    std::string purpose;
    bool operator==(const DataExportAction&) const = default;
};
MORVANE_CBOR_DECLARE(DataExportAction);

// `max_spend` is a money amount as text.
struct AgentSpawnAction {
    std::string agent_name;
    std::string model;
    std::string purpose;
    std::vector<std::string> allowed_tools;
    std::string resource_profile;
    std::uint32_t max_turns = 0;
    std::optional<std::string> max_spend;
    std::string target_environment;
    bool operator==(const AgentSpawnAction&) const = default;
};
MORVANE_CBOR_DECLARE(AgentSpawnAction);

// `phases`, `only_benches`, `only_probes` and `models` are single texts.
struct EvalRunAction {
    std::string run_id;
    std::string phases;
    std::string only_benches;
    std::string only_probes;
    std::string models;
    std::string ft_model;
    std::string base_model;
    std::string ft_endpoint;
    std::string base_endpoint;
    std::string repo_branch;
    std::uint32_t concurrency = 0;
    std::string purpose;
    bool operator==(const EvalRunAction&) const = default;
};
MORVANE_CBOR_DECLARE(EvalRunAction);

}  // namespace morvane::schema_agent
