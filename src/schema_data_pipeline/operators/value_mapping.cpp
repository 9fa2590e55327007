/*
 * Maps the value-mapping rules to CBOR. Two of them, the array map and the source split, nest a
 * table of entries that has its own definition; the others are flat. Only the rules are carried
 * here, and no row is changed.
 */
#include "schema_data_pipeline/operators/value_mapping.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

MORVANE_CBOR_DEFINE(ArrayEnumMapEntry, record<ArrayEnumMapEntry>("ArrayEnumMapEntry",
    field("key", &ArrayEnumMapEntry::key),
    field("value_json", &ArrayEnumMapEntry::value_json)));

// `mapping` is a list and not a keyed map, so entries with keys a, b, a read back as three entries
// in that order.
MORVANE_CBOR_DEFINE(ArrayEnumMap, record<ArrayEnumMap>("ArrayEnumMap",
    field("field", &ArrayEnumMap::field),
    field("mapping", &ArrayEnumMap::mapping),
    field("drop_unmapped", &ArrayEnumMap::drop_unmapped)));

// An absent `value_type` gives a map of five keys, a present empty one gives six, so a reader can
// tell the two apart.
MORVANE_CBOR_DEFINE(ObjectPluckField, record<ObjectPluckField>("ObjectPluckField",
    field("from", &ObjectPluckField::from),
    field("key", &ObjectPluckField::key),
    field("to", &ObjectPluckField::to),
    field("default_json", &ObjectPluckField::default_json),
    field("only_if_absent", &ObjectPluckField::only_if_absent),
    field("value_type", &ObjectPluckField::value_type).skip_if_none()));

MORVANE_CBOR_DEFINE(SourceSplitEntry, record<SourceSplitEntry>("SourceSplitEntry",
    field("key", &SourceSplitEntry::key),
    field("id", &SourceSplitEntry::id),
    field("display_name", &SourceSplitEntry::display_name),
    field("color", &SourceSplitEntry::color)));

// The three defaults pair with the `id`, `display_name` and `color` of an entry; the name has
// none. `default_id` is a plain integer, so one left unset cannot be told from an explicit 0.
MORVANE_CBOR_DEFINE(SourceSplitField, record<SourceSplitField>("SourceSplitField",
    field("field", &SourceSplitField::field),
    field("name_field", &SourceSplitField::name_field),
    field("id_field", &SourceSplitField::id_field),
    field("display_field", &SourceSplitField::display_field),
    field("color_field", &SourceSplitField::color_field),
    field("mapping", &SourceSplitField::mapping),
    field("default_id", &SourceSplitField::default_id),
    field("default_display", &SourceSplitField::default_display),
    field("default_color", &SourceSplitField::default_color)));

// Its keys match those of NullWhenZeroField, so only the record type tells the two rules apart.
MORVANE_CBOR_DEFINE(NullWhenEmptyField, record<NullWhenEmptyField>("NullWhenEmptyField",
    field("field", &NullWhenEmptyField::field),
    field("when_field", &NullWhenEmptyField::when_field)));

MORVANE_CBOR_DEFINE(NullWhenZeroField, record<NullWhenZeroField>("NullWhenZeroField",
    field("field", &NullWhenZeroField::field),
    field("when_field", &NullWhenZeroField::when_field)));

}  // namespace morvane::schema_data_pipeline
