#pragma once
// The aggregate operator's configuration: reductions over the rows, grouping and the keys
// the results go under. `op` is a code without names, carried as given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct AggregateReduce {
    std::string out;
    std::int32_t op = 0;
    std::string field;
    std::string field2;
    bool zero_reseed = false;
    bool operator==(const AggregateReduce&) const = default;
};
MORVANE_CBOR_DECLARE(AggregateReduce);

// The two optional members come first and are left out when absent, so a record with
// neither starts with `reduce`.
struct AggregateConfig {
    std::optional<std::string> source_array_key;
    std::optional<bool> retain_envelope;
    std::vector<AggregateReduce> reduce;
    std::string group_by;
    std::string group_out_key;
    bool group_as_array = false;
    std::string group_key_out;
    std::string count_key_out;
    bool group_by_utc_day = false;
    bool group_records = false;
    bool skip_empty_group_key = false;
    bool operator==(const AggregateConfig&) const = default;
};
MORVANE_CBOR_DECLARE(AggregateConfig);

}  // namespace morvane::schema_data_pipeline
