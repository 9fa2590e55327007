#pragma once
// A self-describing payload: opaque bytes with the name of their type, the name of their
// encoding and, optionally, the hash of a descriptor of that type. Plain data: nothing
// here interprets the bytes, resolves the type or checks the hash against anything.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/base/crypto.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_tx {

struct DynamicData {
    std::string type_url;
    std::vector<std::uint8_t> payload;  // written even when empty; null is refused
    std::optional<schema_base::Hash> descriptor_hash;
    std::string payload_encoding;
    bool operator==(const DynamicData&) const = default;
};
MORVANE_CBOR_DECLARE(DynamicData);

}  // namespace morvane::schema_tx
