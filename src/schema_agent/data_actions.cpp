/*
 * Gives the encoded field lists of the data, agent-start, evaluation and custom actions put up for
 * approval. Records can be read from a map, where the quoted names matter, or from an array, where
 * the position in these lists does. Reordering fields therefore changes what an existing array
 * means, even though every name stays the same.
 */
#include "schema_agent/data_actions.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_agent {

// Every field is always written; an absent `max_spend` as null.
MORVANE_CBOR_DEFINE(CustomAction, record<CustomAction>("CustomAction",
    field("action_type", &CustomAction::action_type),
    field("description", &CustomAction::description),
    field("payload_json", &CustomAction::payload_json),
    field("suggested_risk", &CustomAction::suggested_risk)));

// The order is three texts, an integer, a flag and a text. The array ["main", "q", "update", 10,
// true, "fix"] gives 10 estimated rows and `is_destructive` true; read as a DataPurgeAction, the
// same array sets `is_full_delete` instead.
MORVANE_CBOR_DEFINE(DatabaseMutationAction, record<DatabaseMutationAction>("DatabaseMutationAction",
    field("database_url_alias", &DatabaseMutationAction::database_url_alias),
    field("query", &DatabaseMutationAction::query),
    field("query_type", &DatabaseMutationAction::query_type),
    field("estimated_rows_affected", &DatabaseMutationAction::estimated_rows_affected),
    field("is_destructive", &DatabaseMutationAction::is_destructive),
    field("purpose", &DatabaseMutationAction::purpose)));

MORVANE_CBOR_DEFINE(DataPurgeAction, record<DataPurgeAction>("DataPurgeAction",
    field("dataset_name", &DataPurgeAction::dataset_name),
    field("storage_backend", &DataPurgeAction::storage_backend),
    field("filter_criteria", &DataPurgeAction::filter_criteria),
    field("estimated_rows_affected", &DataPurgeAction::estimated_rows_affected),
    field("is_full_delete", &DataPurgeAction::is_full_delete),
    field("purpose", &DataPurgeAction::purpose)));

// This has the field types of DataPurgeAction in the same order, but the row count is named
// `estimated_row_count` here, so between maps only `dataset_name` and `purpose` match.
MORVANE_CBOR_DEFINE(DataExportAction, record<DataExportAction>("DataExportAction",
    field("dataset_name", &DataExportAction::dataset_name),
    field("destination", &DataExportAction::destination),
    field("format", &DataExportAction::format),
    field("estimated_row_count", &DataExportAction::estimated_row_count),
    field("contains_pii", &DataExportAction::contains_pii),
    field("purpose", &DataExportAction::purpose)));

// As a text, `max_spend` keeps its exact spelling, so "10.50" does not become 10.5. A null means
// no amount was given, which differs from "0".
MORVANE_CBOR_DEFINE(AgentSpawnAction, record<AgentSpawnAction>("AgentSpawnAction",
    field("agent_name", &AgentSpawnAction::agent_name),
    field("model", &AgentSpawnAction::model),
    field("purpose", &AgentSpawnAction::purpose),
    field("allowed_tools", &AgentSpawnAction::allowed_tools),
    field("resource_profile", &AgentSpawnAction::resource_profile),
    field("max_turns", &AgentSpawnAction::max_turns),
    field("max_spend", &AgentSpawnAction::max_spend),
    field("target_environment", &AgentSpawnAction::target_environment)));

// The first ten fields are all texts, so swapping two of them, such as `ft_model` and
// `base_model`, still compiles, and an older array then decodes with the two values exchanged.
MORVANE_CBOR_DEFINE(EvalRunAction, record<EvalRunAction>("EvalRunAction",
    field("run_id", &EvalRunAction::run_id),
    field("phases", &EvalRunAction::phases),
    field("only_benches", &EvalRunAction::only_benches),
    field("only_probes", &EvalRunAction::only_probes),
    field("models", &EvalRunAction::models),
    field("ft_model", &EvalRunAction::ft_model),
    field("base_model", &EvalRunAction::base_model),
    field("ft_endpoint", &EvalRunAction::ft_endpoint),
    field("base_endpoint", &EvalRunAction::base_endpoint),
    field("repo_branch", &EvalRunAction::repo_branch),
    field("concurrency", &EvalRunAction::concurrency),
    field("purpose", &EvalRunAction::purpose)));

}  // namespace morvane::schema_agent
