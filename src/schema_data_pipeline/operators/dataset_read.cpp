/*
 * Defines the CBOR form of dataset reads, from the freshness bound and the single stage up to the
 * named multi-read. The records nest: a multi-read holds named reads, a named read may hold a
 * dataset read, and that holds its stages in order. Absent optionals follow two rules, null for
 * some and no entry for others, so the choice made on each field is part of the format.
 */
#include "schema_data_pipeline/operators/dataset_read.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// A map with `column` alone fails to read, so the member default of 0 never stands in for a
// missing `max_age_ms`. An extra third key fails as well.
MORVANE_CBOR_DEFINE(DatasetReadFreshness, record<DatasetReadFreshness>("DatasetReadFreshness",
    field("column", &DatasetReadFreshness::column),
    field("max_age_ms", &DatasetReadFreshness::max_age_ms))
    .strict_keys()
    .required());

// Every stage is written, an absent one as null.
MORVANE_CBOR_DEFINE(DatasetReadStage, record<DatasetReadStage>("DatasetReadStage",
    field("filter", &DatasetReadStage::filter),
    field("sort", &DatasetReadStage::sort),
    field("aggregate", &DatasetReadStage::aggregate),
    field("partitioned_limit", &DatasetReadStage::partitioned_limit),
    field("distinct", &DatasetReadStage::distinct),
    field("project", &DatasetReadStage::project)));

// An absent `freshness` or budget is left out.
MORVANE_CBOR_DEFINE(DatasetReadConfig, record<DatasetReadConfig>("DatasetReadConfig",
    field("dataset", &DatasetReadConfig::dataset),
    field("freshness", &DatasetReadConfig::freshness).skip_if_none(),
    field("stages", &DatasetReadConfig::stages),
    field("limit", &DatasetReadConfig::limit),
    field("offset", &DatasetReadConfig::offset),
    field("partial_archive_budget_ms", &DatasetReadConfig::partial_archive_budget_ms).skip_if_none()));

// The two leading optionals are left out when absent; `dataset` is written as null.
MORVANE_CBOR_DEFINE(NamedReadConfig, record<NamedReadConfig>("NamedReadConfig",
    field("dataset_read", &NamedReadConfig::dataset_read).skip_if_none(),
    field("limit_param", &NamedReadConfig::limit_param).skip_if_none(),
    field("name", &NamedReadConfig::name),
    field("spec_name", &NamedReadConfig::spec_name),
    field("dataset", &NamedReadConfig::dataset),
    field("filters", &NamedReadConfig::filters),
    field("limit", &NamedReadConfig::limit)));

// The parameters sit beside the reads, not inside them, and both lists keep their order.
MORVANE_CBOR_DEFINE(NamedMultiReadConfig, record<NamedMultiReadConfig>("NamedMultiReadConfig",
    field("payload_column", &NamedMultiReadConfig::payload_column),
    field("reads", &NamedMultiReadConfig::reads),
    field("params", &NamedMultiReadConfig::params)));

}  // namespace morvane::schema_data_pipeline
