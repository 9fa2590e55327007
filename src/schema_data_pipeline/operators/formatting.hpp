#pragma once
// Formatting steps of the JSON-rows operator: map a data-source code to a name and a
// colour, truncate text, sort an array, scale a number, map CSV codes, decode hex. Every
// field is always written; factors and delimiters are texts carried as given.

#include <cstdint>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/operators/field_edits.hpp"

namespace morvane::schema_data_pipeline {

struct DataSourceMapField {
    std::string field;
    std::string to;
    std::vector<EnumMapEntry> mapping;
    std::string fallback;  // wire key "default"
    bool emit_object = false;
    std::string name_key;
    std::string color_key;
    std::vector<EnumMapEntry> color_mapping;
    std::string default_color;
    bool operator==(const DataSourceMapField&) const = default;
};
MORVANE_CBOR_DECLARE(DataSourceMapField);

struct TruncateField {
    std::string field;
    std::string to;
    std::int64_t max_chars = 0;
    std::string ellipsis;
    bool break_at_newline = false;
    bool only_if_absent = false;
    bool operator==(const TruncateField&) const = default;
};
MORVANE_CBOR_DECLARE(TruncateField);

struct SortArrayField {
    std::string field;
    bool desc = false;
    bool operator==(const SortArrayField&) const = default;
};
MORVANE_CBOR_DECLARE(SortArrayField);

struct NumScaleField {
    std::string field;
    std::string factor;  // text, any content: no numeric form here
    std::string to;
    bool as_int = false;
    bool operator==(const NumScaleField&) const = default;
};
MORVANE_CBOR_DECLARE(NumScaleField);

struct CsvCodeMapField {
    std::string field;
    std::string to;
    std::string delimiter;  // empty unless given: there is no default delimiter
    std::vector<EnumMapEntry> mapping;
    bool keep_unmapped = false;
    bool operator==(const CsvCodeMapField&) const = default;
};
MORVANE_CBOR_DECLARE(CsvCodeMapField);

struct HexDecodeField {
    std::string field;
    std::string to;
    std::string message_type;
    bool operator==(const HexDecodeField&) const = default;
};
MORVANE_CBOR_DECLARE(HexDecodeField);

}  // namespace morvane::schema_data_pipeline
