/*
 * Maps a time value to CBOR, with seconds and nanos under separate keys, so neither is folded into
 * the other.
 */
#include "schema_base/base/metadata.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_base {

MORVANE_CBOR_DEFINE(TimeData, record<TimeData>("TimeData",
    field("seconds_unix", &TimeData::seconds_unix),
    field("nanos", &TimeData::nanos),
    field("logical_time_type", &TimeData::logical_time_type),
    field("time_type", &TimeData::time_type)));

}  // namespace morvane::schema_base
