#pragma once
// A point in time: whole seconds since the Unix epoch plus nanoseconds (not normalised:
// any value of the width is carried), with a time-type and an optional logical-time-type
// code.

#include <cstdint>
#include <optional>

#include "schema_base/record.hpp"

namespace morvane::schema_base {

struct TimeData {
    std::int64_t seconds_unix = 0;
    std::int32_t nanos = 0;
    std::optional<std::int32_t> logical_time_type;
    std::int32_t time_type = 0;
    bool operator==(const TimeData&) const = default;
};
MORVANE_CBOR_DECLARE(TimeData);

}  // namespace morvane::schema_base
