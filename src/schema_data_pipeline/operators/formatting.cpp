/*
 * Gives the formatting-step records their CBOR map form, pairing each text key with a member. No
 * field here has a skip rule, so a record's entry count is fixed whatever its values, and a
 * default-built one still writes its empty texts, zeros and false flags. Value maps are lists of
 * the `EnumMapEntry` record from the field edits, so its written form is shared with them.
 */
#include "schema_data_pipeline/operators/formatting.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Both `mapping` and `color_mapping` are lists of key and value pairs, each with a fallback of its
// own: "default" for the first, "default_color" for the second. Swapping the two member pointers
// would still compile, because the types match.
MORVANE_CBOR_DEFINE(DataSourceMapField, record<DataSourceMapField>("DataSourceMapField",
    field("field", &DataSourceMapField::field),
    field("to", &DataSourceMapField::to),
    field("mapping", &DataSourceMapField::mapping),
    field("default", &DataSourceMapField::fallback),
    field("emit_object", &DataSourceMapField::emit_object),
    field("name_key", &DataSourceMapField::name_key),
    field("color_key", &DataSourceMapField::color_key),
    field("color_mapping", &DataSourceMapField::color_mapping),
    field("default_color", &DataSourceMapField::default_color)));

// `max_chars` is signed and this definition puts no bound on it; 0 is written as 0, not treated as
// unset.
MORVANE_CBOR_DEFINE(TruncateField, record<TruncateField>("TruncateField",
    field("field", &TruncateField::field),
    field("to", &TruncateField::to),
    field("max_chars", &TruncateField::max_chars),
    field("ellipsis", &TruncateField::ellipsis),
    field("break_at_newline", &TruncateField::break_at_newline),
    field("only_if_absent", &TruncateField::only_if_absent)));

MORVANE_CBOR_DEFINE(SortArrayField, record<SortArrayField>("SortArrayField",
    field("field", &SortArrayField::field),
    field("desc", &SortArrayField::desc)));

// `factor` is a text here, while the field of the same key in `EnvelopeRatio` is an integer, so
// the two are not interchangeable.
MORVANE_CBOR_DEFINE(NumScaleField, record<NumScaleField>("NumScaleField",
    field("field", &NumScaleField::field),
    field("factor", &NumScaleField::factor),
    field("to", &NumScaleField::to),
    field("as_int", &NumScaleField::as_int)));

MORVANE_CBOR_DEFINE(CsvCodeMapField, record<CsvCodeMapField>("CsvCodeMapField",
    field("field", &CsvCodeMapField::field),
    field("to", &CsvCodeMapField::to),
    field("delimiter", &CsvCodeMapField::delimiter),
    field("mapping", &CsvCodeMapField::mapping),
    field("keep_unmapped", &CsvCodeMapField::keep_unmapped)));

MORVANE_CBOR_DEFINE(HexDecodeField, record<HexDecodeField>("HexDecodeField",
    field("field", &HexDecodeField::field),
    field("to", &HexDecodeField::to),
    field("message_type", &HexDecodeField::message_type)));

}  // namespace morvane::schema_data_pipeline
