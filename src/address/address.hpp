#pragma once
// An address on this system's own network or on an external one: the raw bytes plus
// three codes saying how to read them. Records that name a party or a contract embed it.
//
// Its reader is its own (not the record engine's): keys are read as text only, and a
// member named twice takes the last value instead of failing.

#include <cstdint>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::address {

// `address_type` 1: the bytes are the UTF-8 text of an address on an external network.
inline constexpr std::int32_t EXTERNAL_TEXT_ADDRESS = 1;

struct Address {
    std::vector<std::uint8_t> address;
    std::int32_t address_type = 0;
    std::int32_t hash_type = 0;
    std::int32_t external_network = 0;

    // Text for display: the bytes as text for an external text address, otherwise their
    // base-26 form ("" for no bytes). Fails only for an external address that is not UTF-8.
    Result<std::string> render_string() const;
    // The bytes as UTF-8 text, whatever the type.
    Result<std::string> external_string_address() const;

    bool operator==(const Address&) const = default;
};
MORVANE_CBOR_DECLARE(Address);

}  // namespace morvane::address
