/*
 * Assembles the written form of the whole JSON-rows configuration, whose lists hold the element
 * records defined by the neighbouring operator sources. Each element is encoded by its own
 * definition, so this one settles just the top-level keys and which of them may be left out.
 */
#include "schema_data_pipeline/operators/json_rows_transform.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

namespace {
using Config = JsonRowsTransformConfig;
}  // namespace

// Six of the 34 fields carry a skip rule, so the map has 28 to 34 entries. A default-built
// configuration writes 28: an empty `source_array_key`, a false `retain_envelope`, 20 empty lists
// and six nulls. A present but empty `envelope_ratio` is still written, making 29. A new optional
// field needs a deliberate choice between null and omission, as both forms are in use here. The
// `Config` alias only shortens the member pointers; the record's name in messages is the quoted
// full one.
MORVANE_CBOR_DEFINE(JsonRowsTransformConfig, record<Config>("JsonRowsTransformConfig",
    field("object_mode", &Config::object_mode).skip_if_none(),
    field("non_object_as_empty", &Config::non_object_as_empty).skip_if_none(),
    field("source_array_key", &Config::source_array_key),
    field("retain_envelope", &Config::retain_envelope),
    field("rename", &Config::rename),
    field("enum_map", &Config::enum_map),
    field("array_enum_map", &Config::array_enum_map),
    field("split", &Config::split),
    field("parse_json", &Config::parse_json),
    field("base64_utf8_json", &Config::base64_utf8_json),
    field("ms_to_sec", &Config::ms_to_sec),
    field("ms_to_rfc3339", &Config::ms_to_rfc3339),
    field("rfc3339_to_ms", &Config::rfc3339_to_ms),
    field("set_const", &Config::set_const),
    field("derive", &Config::derive),
    field("data_source_map", &Config::data_source_map),
    field("truncate", &Config::truncate),
    field("csv_code_map", &Config::csv_code_map),
    field("hex_decode", &Config::hex_decode),
    field("source_split", &Config::source_split),
    field("null_when_empty", &Config::null_when_empty),
    field("keep_only", &Config::keep_only),
    field("null_when_zero", &Config::null_when_zero),
    field("object_pluck", &Config::object_pluck),
    field("sort_array", &Config::sort_array),
    field("num_scale", &Config::num_scale),
    field("array_tail", &Config::array_tail),
    field("envelope_array_lengths", &Config::envelope_array_lengths),
    field("envelope_keep_only", &Config::envelope_keep_only),
    field("envelope_fields_to_rows", &Config::envelope_fields_to_rows),
    field("envelope_array_reduce", &Config::envelope_array_reduce).skip_if_none(),
    field("envelope_set_const", &Config::envelope_set_const).skip_if_none(),
    field("envelope_ratio", &Config::envelope_ratio).skip_if_none(),
    field("envelope_sort_array", &Config::envelope_sort_array).skip_if_none()));

}  // namespace morvane::schema_data_pipeline
