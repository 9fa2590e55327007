/*
 * Writes and reads the aggregate operator's configuration as a CBOR map with its reductions nested
 * as an array.
 */
#include "schema_data_pipeline/operators/aggregate.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// All five entries are written even when unused, so an empty `field2` goes out as empty text.
MORVANE_CBOR_DEFINE(AggregateReduce, record<AggregateReduce>("AggregateReduce",
    field("out", &AggregateReduce::out),
    field("op", &AggregateReduce::op),
    field("field", &AggregateReduce::field),
    field("field2", &AggregateReduce::field2),
    field("zero_reseed", &AggregateReduce::zero_reseed)));

// The map has nine entries with both optionals absent, ten with one and eleven with both. A
// `retain_envelope` of false is still written, which keeps it distinct from an absent one.
MORVANE_CBOR_DEFINE(AggregateConfig, record<AggregateConfig>("AggregateConfig",
    field("source_array_key", &AggregateConfig::source_array_key).skip_if_none(),
    field("retain_envelope", &AggregateConfig::retain_envelope).skip_if_none(),
    field("reduce", &AggregateConfig::reduce),
    field("group_by", &AggregateConfig::group_by),
    field("group_out_key", &AggregateConfig::group_out_key),
    field("group_as_array", &AggregateConfig::group_as_array),
    field("group_key_out", &AggregateConfig::group_key_out),
    field("count_key_out", &AggregateConfig::count_key_out),
    field("group_by_utc_day", &AggregateConfig::group_by_utc_day),
    field("group_records", &AggregateConfig::group_records),
    field("skip_empty_group_key", &AggregateConfig::skip_empty_group_key)));

}  // namespace morvane::schema_data_pipeline
