#pragma once
// The record submit operator: where the submitted rows come from, how each submitted
// field gets its value (source code, key, defaults, trimming, generation, enum and value
// maps), which fields a response echoes, how existing records are merged in, and which
// request validation applies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/operators/dataset_read.hpp"
#include "schema_data_pipeline/param_overlay.hpp"

namespace morvane::schema_data_pipeline {

// Written as its bare wire name.
enum class RequestValidationKind : std::int32_t {
    FeedCollectionUpdateV1 = 0,
    FeedAlertUpdateV1 = 1,
    TenantSecretWriteV1 = 2,
    TenantSecretDeleteV1 = 3,
};
MORVANE_CBOR_DECLARE(RequestValidationKind);

struct RecordSubmitField {
    std::string field;
    std::int32_t source = 0;
    std::string key;
    std::string value;
    std::int32_t value_type = 0;
    bool required = false;
    std::string error;
    bool trim = false;
    std::int64_t max_chars = 0;
    std::string normalize;
    std::string generated;
    std::vector<std::string> generated_sources;
    std::string generated_prefix;
    std::optional<std::vector<std::string>> enum_values;
    std::optional<bool> omit_empty;
    std::optional<std::vector<ParamOverlayValueMap>> value_map;
    std::optional<std::string> value_map_default;
    bool operator==(const RecordSubmitField&) const = default;
};
MORVANE_CBOR_DECLARE(RecordSubmitField);

struct RecordSubmitResponseField {
    std::string field;
    std::string key;
    std::string record_key;
    std::string default_json;
    std::string transform;
    bool operator==(const RecordSubmitResponseField&) const = default;
};
MORVANE_CBOR_DECLARE(RecordSubmitResponseField);

// An existing record read by name, and the fields taken from it.
struct RecordSubmitMerge {
    NamedReadConfig read;
    std::vector<std::string> fields;
    bool operator==(const RecordSubmitMerge&) const = default;
};
MORVANE_CBOR_DECLARE(RecordSubmitMerge);

struct RecordSubmitConfig {
    std::string payload_column;
    std::optional<bool> input_rows;
    std::optional<bool> input_response_json;
    std::string dataset;
    std::string type_url;
    std::vector<RecordSubmitField> fields;
    std::vector<std::string> primary_key_fields;
    std::string response_json;
    std::optional<std::string> response_dataset;
    std::vector<RecordSubmitResponseField> response_fields;
    bool body_object_required = false;
    std::string body_error;
    std::string body_parse_error_prefix;
    std::string caller_error;
    std::optional<RecordSubmitMerge> merge_existing;
    std::optional<RequestValidationKind> request_validation;
    bool operator==(const RecordSubmitConfig&) const = default;
};
MORVANE_CBOR_DECLARE(RecordSubmitConfig);

}  // namespace morvane::schema_data_pipeline
