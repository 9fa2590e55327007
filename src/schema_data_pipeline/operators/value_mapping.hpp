#pragma once
// Value mappings of the JSON-rows operator: map array elements through a table, pluck a
// value out of an object, split a source field into name, id, display text and colour,
// and null a field when another is empty or zero. JSON texts are carried as given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct ArrayEnumMapEntry {
    std::string key;
    std::string value_json;
    bool operator==(const ArrayEnumMapEntry&) const = default;
};
MORVANE_CBOR_DECLARE(ArrayEnumMapEntry);

struct ArrayEnumMap {
    std::string field;
    std::vector<ArrayEnumMapEntry> mapping;  // in order; equal keys are all kept
    bool drop_unmapped = false;
    bool operator==(const ArrayEnumMap&) const = default;
};
MORVANE_CBOR_DECLARE(ArrayEnumMap);

// `value_type` is left out when absent; a present empty one is written.
struct ObjectPluckField {
    std::string from;
    std::string key;
    std::string to;
    std::string default_json;
    bool only_if_absent = false;
    std::optional<std::string> value_type;
    bool operator==(const ObjectPluckField&) const = default;
};
MORVANE_CBOR_DECLARE(ObjectPluckField);

struct SourceSplitEntry {
    std::string key;
    std::int64_t id = 0;
    std::string display_name;
    std::string color;
    bool operator==(const SourceSplitEntry&) const = default;
};
MORVANE_CBOR_DECLARE(SourceSplitEntry);

struct SourceSplitField {
    std::string field;
    std::string name_field;
    std::string id_field;
    std::string display_field;
    std::string color_field;
    std::vector<SourceSplitEntry> mapping;
    std::int64_t default_id = 0;
    std::string default_display;
    std::string default_color;
    bool operator==(const SourceSplitField&) const = default;
};
MORVANE_CBOR_DECLARE(SourceSplitField);

// The two null-when rules share one form but stay distinct types, each read by its own
// reader.
struct NullWhenEmptyField {
    std::string field;
    std::string when_field;
    bool operator==(const NullWhenEmptyField&) const = default;
};
MORVANE_CBOR_DECLARE(NullWhenEmptyField);

struct NullWhenZeroField {
    std::string field;
    std::string when_field;
    bool operator==(const NullWhenZeroField&) const = default;
};
MORVANE_CBOR_DECLARE(NullWhenZeroField);

}  // namespace morvane::schema_data_pipeline
