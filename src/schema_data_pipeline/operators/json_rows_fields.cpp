/*
 * Defines the CBOR form of the single-field row operations. The records differ in how they treat
 * an absent optional, so a skip rule belongs to the field and must not be copied from one record
 * to another.
 */
#include "schema_data_pipeline/operators/json_rows_fields.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Without skip rules, a default-built record still writes two entries, both null.
MORVANE_CBOR_DEFINE(ArrayTailField, record<ArrayTailField>("ArrayTailField",
    field("field", &ArrayTailField::field),
    field("limit", &ArrayTailField::limit)));

// Writes 2 to 4 entries: with `zero_is_null` false and the other switch absent there are 3,
// because a present false is still written.
MORVANE_CBOR_DEFINE(MsConvertField, record<MsConvertField>("MsConvertField",
    field("from", &MsConvertField::from),
    field("to", &MsConvertField::to),
    field("zero_is_null", &MsConvertField::zero_is_null).skip_if_none(),
    field("rfc3339_auto_offset", &MsConvertField::rfc3339_auto_offset).skip_if_none()));

MORVANE_CBOR_DEFINE(ParseJsonField, record<ParseJsonField>("ParseJsonField",
    field("field", &ParseJsonField::field),
    field("default_json", &ParseJsonField::default_json)));

MORVANE_CBOR_DEFINE(Base64Utf8JsonField, record<Base64Utf8JsonField>("Base64Utf8JsonField",
    field("field", &Base64Utf8JsonField::field)));

}  // namespace morvane::schema_data_pipeline
