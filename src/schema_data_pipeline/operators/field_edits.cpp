/*
 * Ties the members of the field-edit records to the text keys of their CBOR maps. The strings are
 * the written format: a C++ member can be renamed freely, but a changed string no longer matches
 * messages already written.
 */
#include "schema_data_pipeline/operators/field_edits.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

MORVANE_CBOR_DEFINE(SetConstField, record<SetConstField>("SetConstField",
    field("field", &SetConstField::field),
    field("value_json", &SetConstField::value_json)));

// Row renames and several envelope lists hold this same record, so a changed key here alters all
// of those messages.
MORVANE_CBOR_DEFINE(FieldRename, record<FieldRename>("FieldRename",
    field("from", &FieldRename::from),
    field("to", &FieldRename::to)));

MORVANE_CBOR_DEFINE(SplitField, record<SplitField>("SplitField",
    field("field", &SplitField::field),
    field("delimiter", &SplitField::delimiter)));

MORVANE_CBOR_DEFINE(EnumMapEntry, record<EnumMapEntry>("EnumMapEntry",
    field("key", &EnumMapEntry::key),
    field("value", &EnumMapEntry::value)));

// `default` is a C++ keyword and cannot name a member, hence `fallback` under that key.
MORVANE_CBOR_DEFINE(EnumMap, record<EnumMap>("EnumMap",
    field("field", &EnumMap::field),
    field("mapping", &EnumMap::mapping),
    field("default", &EnumMap::fallback)));

// Nine fields are written regardless and the last three only when present, so the map has 9 to 12
// entries: with just `then_field` set it has 10.
MORVANE_CBOR_DEFINE(DeriveField, record<DeriveField>("DeriveField",
    field("field", &DeriveField::field),
    field("kind", &DeriveField::kind),
    field("sources", &DeriveField::sources),
    field("separator", &DeriveField::separator),
    field("cond_field", &DeriveField::cond_field),
    field("cond_op", &DeriveField::cond_op),
    field("cond_value", &DeriveField::cond_value),
    field("then_json", &DeriveField::then_json),
    field("else_json", &DeriveField::else_json),
    field("cond_value_field", &DeriveField::cond_value_field).skip_if_none(),
    field("then_field", &DeriveField::then_field).skip_if_none(),
    field("else_field", &DeriveField::else_field).skip_if_none()));

}  // namespace morvane::schema_data_pipeline
