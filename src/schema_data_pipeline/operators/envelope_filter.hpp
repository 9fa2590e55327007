#pragma once
// The filter, paginate and envelope operator's configuration: filter lists of field and
// value pairs, an optional sort key, paging values, and an optional envelope around the
// rows with named arrays, echoed fields and lifted fields. Codes and texts are carried
// as given. Absent optionals are written as null, except in `ScalarCountConfig`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/operators/field_edits.hpp"

namespace morvane::schema_data_pipeline {

struct FieldValue {
    std::string field;
    std::string value;  // always text, whatever it denotes
    bool operator==(const FieldValue&) const = default;
};
MORVANE_CBOR_DECLARE(FieldValue);

struct SortSpec {
    std::string field;
    bool desc = false;
    bool operator==(const SortSpec&) const = default;
};
MORVANE_CBOR_DECLARE(SortSpec);

struct NamedArray {
    std::string key;
    std::optional<FieldValue> filter;
    std::string count_key;
    bool operator==(const NamedArray&) const = default;
};
MORVANE_CBOR_DECLARE(NamedArray);

struct EnvelopeExtra {
    std::string dataset;
    std::string tier_used;
    std::string rows_key;
    std::string total_key;
    std::string has_more_key;
    std::string object_value;
    std::string data_key;
    std::vector<NamedArray> extra_arrays;
    std::vector<SetConstField> echo_fields;
    std::string object_key;
    std::optional<std::vector<FieldRename>> distinct_arrays;
    std::optional<std::vector<FieldRename>> lift_fields;
    bool operator==(const EnvelopeExtra&) const = default;
};
MORVANE_CBOR_DECLARE(EnvelopeExtra);

// `wrap_i32` is left out when absent: absent, false and true are three states.
struct ScalarCountConfig {
    std::string count_field;
    std::optional<bool> wrap_i32;
    bool operator==(const ScalarCountConfig&) const = default;
};
MORVANE_CBOR_DECLARE(ScalarCountConfig);

struct FilterPaginateEnvelopeConfig {
    std::vector<FieldValue> eq_filters;
    std::vector<FieldValue> neq_filters;
    std::vector<FieldValue> contains_filters;
    std::optional<SortSpec> sort;
    std::int64_t offset = 0;
    std::optional<std::int64_t> limit;
    std::string array_key;
    std::string count_key;
    std::int32_t mode = 0;  // a code without names
    std::optional<ScalarCountConfig> scalar_count;
    std::string single_object_empty_json;
    std::optional<EnvelopeExtra> envelope_extra;
    std::vector<FieldValue> either_contains_filters;
    std::optional<std::vector<FieldValue>> in_filters;  // the one filter list that may be absent
    std::optional<std::string> distinct_by;
    std::optional<std::string> latest_by;
    std::string source_array_key;
    std::string offset_field;
    std::string limit_field;
    std::vector<std::string> echo_input_fields;
    bool operator==(const FilterPaginateEnvelopeConfig&) const = default;
};
MORVANE_CBOR_DECLARE(FilterPaginateEnvelopeConfig);

}  // namespace morvane::schema_data_pipeline
