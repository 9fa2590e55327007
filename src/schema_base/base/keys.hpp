#pragma once
// A public key as raw bytes with a key-type code and auxiliary bytes.

#include <cstdint>
#include <vector>

#include "schema_base/record.hpp"

namespace morvane::schema_base {

struct PublicKey {
    std::vector<std::uint8_t> bytes_value;
    std::int32_t key_type = 0;
    std::vector<std::uint8_t> aux_data;
    bool operator==(const PublicKey&) const = default;
};
MORVANE_CBOR_DECLARE(PublicKey);

}  // namespace morvane::schema_base
