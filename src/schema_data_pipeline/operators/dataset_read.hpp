#pragma once
// Reading a dataset inside an operator: which dataset, how fresh it must be, the stages
// applied in turn (each holding at most one of filter, sort, aggregate, partitioned
// limit, distinct and project), limits; a named read wraps one with request-driven
// filters, and a named multi-read runs several with shared request parameters.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/filter_stage.hpp"
#include "schema_data_pipeline/fold_stage.hpp"
#include "schema_data_pipeline/limit_stage.hpp"
#include "schema_data_pipeline/operators/named_read_params.hpp"
#include "schema_data_pipeline/project_stage.hpp"
#include "schema_data_pipeline/sort_stage.hpp"

namespace morvane::schema_data_pipeline {

// Strict, with both fields required.
struct DatasetReadFreshness {
    std::string column;
    std::int64_t max_age_ms = 0;
    bool operator==(const DatasetReadFreshness&) const = default;
};
MORVANE_CBOR_DECLARE(DatasetReadFreshness);

struct DatasetReadStage {
    std::optional<FilterStage> filter;
    std::optional<OrderStage> sort;
    std::optional<FoldStage> aggregate;
    std::optional<PartitionedLimitStage> partitioned_limit;
    std::optional<DistinctStage> distinct;
    std::optional<ProjectStage> project;
    bool operator==(const DatasetReadStage&) const = default;
};
MORVANE_CBOR_DECLARE(DatasetReadStage);

struct DatasetReadConfig {
    std::string dataset;
    std::optional<DatasetReadFreshness> freshness;
    std::vector<DatasetReadStage> stages;
    std::int64_t limit = 0;
    std::int64_t offset = 0;
    std::optional<std::uint64_t> partial_archive_budget_ms;
    bool operator==(const DatasetReadConfig&) const = default;
};
MORVANE_CBOR_DECLARE(DatasetReadConfig);

struct NamedReadConfig {
    std::optional<DatasetReadConfig> dataset_read;
    std::optional<std::string> limit_param;
    std::string name;
    std::string spec_name;
    std::optional<std::string> dataset;
    std::vector<NamedReadFilter> filters;
    std::int64_t limit = 0;
    bool operator==(const NamedReadConfig&) const = default;
};
MORVANE_CBOR_DECLARE(NamedReadConfig);

struct NamedMultiReadConfig {
    std::string payload_column;
    std::vector<NamedReadConfig> reads;
    std::vector<NamedRequestParam> params;
    bool operator==(const NamedMultiReadConfig&) const = default;
};
MORVANE_CBOR_DECLARE(NamedMultiReadConfig);

}  // namespace morvane::schema_data_pipeline
