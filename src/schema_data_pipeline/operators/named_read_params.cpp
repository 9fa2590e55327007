/*
 * Ties the filters and request parameters of named reads to their CBOR records, pairing each wire
 * key with the struct member it fills. A filter nests its cut-off as an optional, so the cut-off's
 * strict rules come into play only when a filter has one; the filter and parameter records
 * themselves are not strict. Source and type codes pass through as plain integers. A member added
 * to a struct but not listed here would count in `==` yet be lost in a round trip.
 */
#include "schema_data_pipeline/operators/named_read_params.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Both keys must be present and no other is accepted, so a map holding only `request_param` fails
// instead of leaving `unit_ms` at 0. A filter without a cut-off drops the whole `request_cutoff`
// key; an empty map in its place would be refused here.
MORVANE_CBOR_DEFINE(NamedReadRequestCutoff, record<NamedReadRequestCutoff>("NamedReadRequestCutoff",
    field("request_param", &NamedReadRequestCutoff::request_param),
    field("unit_ms", &NamedReadRequestCutoff::unit_ms))
    .strict_keys()
    .required());

// The four optionals after `omit_when_equals` are left out when absent.
MORVANE_CBOR_DEFINE(NamedReadFilter, record<NamedReadFilter>("NamedReadFilter",
    field("column", &NamedReadFilter::column),
    field("source", &NamedReadFilter::source),
    field("fallback_source", &NamedReadFilter::fallback_source),
    field("key", &NamedReadFilter::key),
    field("default_value", &NamedReadFilter::default_value),
    field("required", &NamedReadFilter::required),
    field("error", &NamedReadFilter::error),
    field("value_type", &NamedReadFilter::value_type),
    field("predicate_value", &NamedReadFilter::predicate_value),
    field("omit_when_equals", &NamedReadFilter::omit_when_equals),
    field("value_map", &NamedReadFilter::value_map).skip_if_none(),
    field("enum_prefix", &NamedReadFilter::enum_prefix).skip_if_none(),
    field("query_bool_policy", &NamedReadFilter::query_bool_policy).skip_if_none(),
    field("request_cutoff", &NamedReadFilter::request_cutoff).skip_if_none()));

// `min` and `max` are written as null when absent; `query_int_policy` is left out.
MORVANE_CBOR_DEFINE(NamedRequestParam, record<NamedRequestParam>("NamedRequestParam",
    field("name", &NamedRequestParam::name),
    field("source", &NamedRequestParam::source),
    field("fallback_source", &NamedRequestParam::fallback_source),
    field("key", &NamedRequestParam::key),
    field("default_value", &NamedRequestParam::default_value),
    field("required", &NamedRequestParam::required),
    field("error", &NamedRequestParam::error),
    field("value_type", &NamedRequestParam::value_type),
    field("min", &NamedRequestParam::min),
    field("max", &NamedRequestParam::max),
    field("query_int_policy", &NamedRequestParam::query_int_policy).skip_if_none()));

}  // namespace morvane::schema_data_pipeline
