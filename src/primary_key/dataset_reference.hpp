#pragma once
// The dataset a stored record element belongs to: its record kind as a code (any 32-bit
// value is carried, defined kind or not) and, for kinds that need more, a type hash, a
// type URL, a further code and a class number.

#include <cstdint>
#include <optional>
#include <string>

#include "schema_base/base/crypto.hpp"
#include "schema_base/record.hpp"

namespace morvane::primary_key {

struct DatasetReference {
    std::int32_t data_type = 0;  // a RecordElementDataType code
    std::optional<schema_base::Hash> data_type_hash;
    std::optional<std::string> type_url;
    std::optional<std::int32_t> data_type_code;
    std::int32_t class_ = 0;  // "class" on the wire

    bool operator==(const DatasetReference&) const = default;
};
MORVANE_CBOR_DECLARE(DatasetReference);

}  // namespace morvane::primary_key
