#pragma once
// Row operations of the JSON-rows operator on single fields: keep an array's tail,
// convert millisecond times, parse a field as JSON, decode Base64 JSON text. JSON and
// time texts are carried as given, never parsed here.

#include <cstdint>
#include <optional>
#include <string>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

// Unlike the other records here, both fields are optional (written as null when absent).
struct ArrayTailField {
    std::optional<std::string> field;
    std::optional<std::int64_t> limit;
    bool operator==(const ArrayTailField&) const = default;
};
MORVANE_CBOR_DECLARE(ArrayTailField);

// One entry of the three time-conversion lists. An absent switch is a state of its own
// beside true and false, and is left out when written.
struct MsConvertField {
    std::string from;
    std::string to;
    std::optional<bool> zero_is_null;
    std::optional<bool> rfc3339_auto_offset;
    bool operator==(const MsConvertField&) const = default;
};
MORVANE_CBOR_DECLARE(MsConvertField);

struct ParseJsonField {
    std::string field;
    std::string default_json;
    bool operator==(const ParseJsonField&) const = default;
};
MORVANE_CBOR_DECLARE(ParseJsonField);

struct Base64Utf8JsonField {
    std::string field;
    bool operator==(const Base64Utf8JsonField&) const = default;
};
MORVANE_CBOR_DECLARE(Base64Utf8JsonField);

}  // namespace morvane::schema_data_pipeline
