#pragma once
// Field edits of the JSON-rows operator: set a constant, rename, split, map values
// through an ordered list of pairs, derive a field from others. Codes, JSON texts and
// delimiters are carried as given; nothing here applies an edit to a row. The holder of
// a list decides whether the list may be absent, not the element record.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct SetConstField {
    std::string field;
    std::string value_json;
    bool operator==(const SetConstField&) const = default;
};
MORVANE_CBOR_DECLARE(SetConstField);

struct FieldRename {
    std::string from;
    std::string to;
    bool operator==(const FieldRename&) const = default;
};
MORVANE_CBOR_DECLARE(FieldRename);

struct SplitField {
    std::string field;
    std::string delimiter;  // any text, empty included
    bool operator==(const SplitField&) const = default;
};
MORVANE_CBOR_DECLARE(SplitField);

struct EnumMapEntry {
    std::string key;
    std::string value;
    bool operator==(const EnumMapEntry&) const = default;
};
MORVANE_CBOR_DECLARE(EnumMapEntry);

struct EnumMap {
    std::string field;
    std::vector<EnumMapEntry> mapping;  // in order; equal keys are all kept
    std::string fallback;               // wire key "default"
    bool operator==(const EnumMap&) const = default;
};
MORVANE_CBOR_DECLARE(EnumMap);

// The three optional texts are left out when absent; a present empty one is written.
struct DeriveField {
    std::string field;
    std::int32_t kind = 0;
    std::vector<std::string> sources;
    std::string separator;
    std::string cond_field;
    std::int32_t cond_op = 0;
    std::string cond_value;
    std::string then_json;
    std::string else_json;
    std::optional<std::string> cond_value_field;
    std::optional<std::string> then_field;
    std::optional<std::string> else_field;
    bool operator==(const DeriveField&) const = default;
};
MORVANE_CBOR_DECLARE(DeriveField);

}  // namespace morvane::schema_data_pipeline
