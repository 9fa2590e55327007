/*
 * Maps a public key to CBOR; key_type is carried as a number and not checked against the bytes.
 */
#include "schema_base/base/keys.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_base {

MORVANE_CBOR_DEFINE(PublicKey, record<PublicKey>("PublicKey",
    field("bytes_value", &PublicKey::bytes_value),
    field("key_type", &PublicKey::key_type),
    field("aux_data", &PublicKey::aux_data)));

}  // namespace morvane::schema_base
