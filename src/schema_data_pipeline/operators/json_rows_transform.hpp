#pragma once
// The JSON-rows operator's configuration: the key of the source array, three switches
// and 30 lists of operations, 23 on rows and 7 (keys beginning `envelope_`) on the
// envelope around them. Each list keeps its entries in the order given.

#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/operators/field_edits.hpp"
#include "schema_data_pipeline/operators/formatting.hpp"
#include "schema_data_pipeline/operators/json_rows_envelope.hpp"
#include "schema_data_pipeline/operators/json_rows_fields.hpp"
#include "schema_data_pipeline/operators/value_mapping.hpp"

namespace morvane::schema_data_pipeline {

// Absent optionals are written in two ways that must stay apart: the two switches and the
// last four envelope lists are left out, the other six optional lists are written as
// null. An absent optional list differs from a present empty one.
struct JsonRowsTransformConfig {
    std::optional<bool> object_mode;
    std::optional<bool> non_object_as_empty;
    std::string source_array_key;
    bool retain_envelope = false;
    std::vector<FieldRename> rename;
    std::vector<EnumMap> enum_map;
    std::vector<ArrayEnumMap> array_enum_map;
    std::vector<SplitField> split;
    std::vector<ParseJsonField> parse_json;
    std::optional<std::vector<Base64Utf8JsonField>> base64_utf8_json;
    std::vector<MsConvertField> ms_to_sec;
    std::vector<MsConvertField> ms_to_rfc3339;
    std::optional<std::vector<MsConvertField>> rfc3339_to_ms;
    std::vector<SetConstField> set_const;
    std::vector<DeriveField> derive;
    std::vector<DataSourceMapField> data_source_map;
    std::vector<TruncateField> truncate;
    std::vector<CsvCodeMapField> csv_code_map;
    std::vector<HexDecodeField> hex_decode;
    std::vector<SourceSplitField> source_split;
    std::vector<NullWhenEmptyField> null_when_empty;
    std::vector<std::string> keep_only;
    std::vector<NullWhenZeroField> null_when_zero;
    std::vector<ObjectPluckField> object_pluck;
    std::vector<SortArrayField> sort_array;
    std::vector<NumScaleField> num_scale;
    std::optional<std::vector<ArrayTailField>> array_tail;
    std::optional<std::vector<FieldRename>> envelope_array_lengths;
    std::optional<std::vector<std::string>> envelope_keep_only;
    std::optional<std::vector<FieldRename>> envelope_fields_to_rows;
    std::optional<std::vector<EnvelopeArrayReduce>> envelope_array_reduce;
    std::optional<std::vector<SetConstField>> envelope_set_const;
    std::optional<std::vector<EnvelopeRatio>> envelope_ratio;
    std::optional<std::vector<EnvelopeSortArray>> envelope_sort_array;
    bool operator==(const JsonRowsTransformConfig&) const = default;
};
MORVANE_CBOR_DECLARE(JsonRowsTransformConfig);

}  // namespace morvane::schema_data_pipeline
