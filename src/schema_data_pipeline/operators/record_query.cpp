/*
 * Ties the one-field query record to its wire form, carrying the text unparsed.
 */
#include "schema_data_pipeline/operators/record_query.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// A missing `query` fails the read rather than leaving an empty text.
MORVANE_CBOR_DEFINE(RecordQueryConfig, record<RecordQueryConfig>("RecordQueryConfig",
    field("query", &RecordQueryConfig::query))
    .strict_keys()
    .required());

}  // namespace morvane::schema_data_pipeline
