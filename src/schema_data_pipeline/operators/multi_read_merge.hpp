#pragma once
// The multi-read merge operator: how rows of a secondary read join rows of a primary
// read (keys, join columns, a mode code, flag and count fields), which fields are
// carried over, and how fields are renamed with a JSON default.

#include <cstdint>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct MergeField {
    std::string from;
    std::string to;
    std::string default_json;
    bool operator==(const MergeField&) const = default;
};
MORVANE_CBOR_DECLARE(MergeField);

struct MultiReadMergeConfig {
    std::string primary_key;
    std::string secondary_key;
    std::string primary_join;
    std::string secondary_join;
    std::int32_t mode = 0;
    std::string flag_field;
    std::string count_field;
    std::vector<std::string> merge_fields;
    std::vector<MergeField> field_map;
    bool retain_envelope = false;
    std::string primary_array_join;
    std::string array_field;
    bool operator==(const MultiReadMergeConfig&) const = default;
};
MORVANE_CBOR_DECLARE(MultiReadMergeConfig);

}  // namespace morvane::schema_data_pipeline
