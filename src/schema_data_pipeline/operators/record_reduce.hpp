#pragma once
// The record reduce operator: a reducer name, the named reads it combines and those it
// answers with, and the names of reads that may be missing.

#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/operators/dataset_read.hpp"

namespace morvane::schema_data_pipeline {

struct RecordReduceConfig {
    std::string reducer;
    std::vector<NamedReadConfig> reads;
    std::vector<NamedReadConfig> response_reads;
    std::vector<std::string> optional_reads;  // read names, not reads
    bool operator==(const RecordReduceConfig&) const = default;
};
MORVANE_CBOR_DECLARE(RecordReduceConfig);

}  // namespace morvane::schema_data_pipeline
