/*
 * Defines the CBOR form of the filter, paginate and envelope operator's configuration and its
 * helper records. Each field is bound to a wire key by a member pointer, so a member can be
 * renamed without changing the format as long as the quoted key stays. With the exception of
 * `wrap_i32`, no field is dropped when absent, so apart from that record the maps have a fixed
 * number of entries.
 */
#include "schema_data_pipeline/operators/envelope_filter.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

namespace {
using Config = FilterPaginateEnvelopeConfig;
}  // namespace

// Both entries are written for each pair, so an empty value still has its key.
MORVANE_CBOR_DEFINE(FieldValue, record<FieldValue>("FieldValue",
    field("field", &FieldValue::field),
    field("value", &FieldValue::value)));

// The direction is written each time, not only when it is descending.
MORVANE_CBOR_DEFINE(SortSpec, record<SortSpec>("SortSpec",
    field("field", &SortSpec::field),
    field("desc", &SortSpec::desc)));

// Three entries, with `count_key` present even when it is empty.
MORVANE_CBOR_DEFINE(NamedArray, record<NamedArray>("NamedArray",
    field("key", &NamedArray::key),
    field("filter", &NamedArray::filter),
    field("count_key", &NamedArray::count_key)));

// Writes twelve entries, whichever of the keys and arrays are in use.
MORVANE_CBOR_DEFINE(EnvelopeExtra, record<EnvelopeExtra>("EnvelopeExtra",
    field("dataset", &EnvelopeExtra::dataset),
    field("tier_used", &EnvelopeExtra::tier_used),
    field("rows_key", &EnvelopeExtra::rows_key),
    field("total_key", &EnvelopeExtra::total_key),
    field("has_more_key", &EnvelopeExtra::has_more_key),
    field("object_value", &EnvelopeExtra::object_value),
    field("data_key", &EnvelopeExtra::data_key),
    field("extra_arrays", &EnvelopeExtra::extra_arrays),
    field("echo_fields", &EnvelopeExtra::echo_fields),
    field("object_key", &EnvelopeExtra::object_key),
    field("distinct_arrays", &EnvelopeExtra::distinct_arrays),
    field("lift_fields", &EnvelopeExtra::lift_fields)));

// One entry when `wrap_i32` is absent and two when it is set, so an absent setting stays distinct
// from one given explicitly.
MORVANE_CBOR_DEFINE(ScalarCountConfig, record<ScalarCountConfig>("ScalarCountConfig",
    field("count_field", &ScalarCountConfig::count_field),
    field("wrap_i32", &ScalarCountConfig::wrap_i32).skip_if_none()));

// The alias only shortens the member pointers; the quoted record name stays the full one. All
// twenty entries are written, so adding a field here without `skip_if_none` would change the
// output of each configuration, even one that does not use it.
MORVANE_CBOR_DEFINE(FilterPaginateEnvelopeConfig, record<Config>("FilterPaginateEnvelopeConfig",
    field("eq_filters", &Config::eq_filters),
    field("neq_filters", &Config::neq_filters),
    field("contains_filters", &Config::contains_filters),
    field("sort", &Config::sort),
    field("offset", &Config::offset),
    field("limit", &Config::limit),
    field("array_key", &Config::array_key),
    field("count_key", &Config::count_key),
    field("mode", &Config::mode),
    field("scalar_count", &Config::scalar_count),
    field("single_object_empty_json", &Config::single_object_empty_json),
    field("envelope_extra", &Config::envelope_extra),
    field("either_contains_filters", &Config::either_contains_filters),
    field("in_filters", &Config::in_filters),
    field("distinct_by", &Config::distinct_by),
    field("latest_by", &Config::latest_by),
    field("source_array_key", &Config::source_array_key),
    field("offset_field", &Config::offset_field),
    field("limit_field", &Config::limit_field),
    field("echo_input_fields", &Config::echo_input_fields)));

}  // namespace morvane::schema_data_pipeline
