/*
 * Maps the three envelope operation records to CBOR maps with fixed sets of keys: three entries
 * for a sort, four each for a reduction and a ratio. They are elements of optional lists in the
 * JSON-rows configuration, which decides whether a whole list is written.
 */
#include "schema_data_pipeline/operators/json_rows_envelope.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

MORVANE_CBOR_DEFINE(EnvelopeSortArray, record<EnvelopeSortArray>("EnvelopeSortArray",
    field("array_key", &EnvelopeSortArray::array_key),
    field("field", &EnvelopeSortArray::field),
    field("desc", &EnvelopeSortArray::desc)));

MORVANE_CBOR_DEFINE(EnvelopeArrayReduce, record<EnvelopeArrayReduce>("EnvelopeArrayReduce",
    field("array_key", &EnvelopeArrayReduce::array_key),
    field("field", &EnvelopeArrayReduce::field),
    field("out", &EnvelopeArrayReduce::out),
    field("op", &EnvelopeArrayReduce::op)));

// `factor` defaults to 0, not 1, so a message without that key reads back as a factor of 0.
MORVANE_CBOR_DEFINE(EnvelopeRatio, record<EnvelopeRatio>("EnvelopeRatio",
    field("numerator", &EnvelopeRatio::numerator),
    field("denominator", &EnvelopeRatio::denominator),
    field("out", &EnvelopeRatio::out),
    field("factor", &EnvelopeRatio::factor)));

}  // namespace morvane::schema_data_pipeline
