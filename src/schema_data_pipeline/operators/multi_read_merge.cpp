/*
 * Pairs the members of the merge configuration and its field record with their CBOR map keys.
 * Neither definition has a skip rule, so the maps keep 3 and 12 entries whatever the values are.
 */
#include "schema_data_pipeline/operators/multi_read_merge.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

MORVANE_CBOR_DEFINE(MergeField, record<MergeField>("MergeField",
    field("from", &MergeField::from),
    field("to", &MergeField::to),
    field("default_json", &MergeField::default_json)));

// `primary_join` and `primary_array_join` are separate keys, as are `merge_fields` and
// `field_map`; check both the string and the member pointer when editing, since a mismatched pair
// of the same type would compile unnoticed.
MORVANE_CBOR_DEFINE(MultiReadMergeConfig, record<MultiReadMergeConfig>("MultiReadMergeConfig",
    field("primary_key", &MultiReadMergeConfig::primary_key),
    field("secondary_key", &MultiReadMergeConfig::secondary_key),
    field("primary_join", &MultiReadMergeConfig::primary_join),
    field("secondary_join", &MultiReadMergeConfig::secondary_join),
    field("mode", &MultiReadMergeConfig::mode),
    field("flag_field", &MultiReadMergeConfig::flag_field),
    field("count_field", &MultiReadMergeConfig::count_field),
    field("merge_fields", &MultiReadMergeConfig::merge_fields),
    field("field_map", &MultiReadMergeConfig::field_map),
    field("retain_envelope", &MultiReadMergeConfig::retain_envelope),
    field("primary_array_join", &MultiReadMergeConfig::primary_array_join),
    field("array_field", &MultiReadMergeConfig::array_field)));

}  // namespace morvane::schema_data_pipeline
