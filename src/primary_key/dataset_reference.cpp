#include "primary_key/dataset_reference.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::primary_key {

// Absent optionals are left out; null reads as every member's default.
MORVANE_CBOR_DEFINE(DatasetReference, record<DatasetReference>("DatasetReference",
    field("data_type", &DatasetReference::data_type).null_as_default(),
    field("data_type_hash", &DatasetReference::data_type_hash).skip_if_none().null_as_default(),
    field("type_url", &DatasetReference::type_url).skip_if_none().null_as_default(),
    field("data_type_code", &DatasetReference::data_type_code).skip_if_none().null_as_default(),
    field("class", &DatasetReference::class_).null_as_default()));

}  // namespace morvane::primary_key
