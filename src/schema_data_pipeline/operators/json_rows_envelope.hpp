#pragma once
// Operations of the JSON-rows operator on the envelope around the rows: sort one of its
// arrays, reduce one into a value, form a ratio of two values. Each is an element of one
// list of the operator's configuration; every field is always written.

#include <cstdint>
#include <string>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct EnvelopeSortArray {
    std::string array_key;
    std::string field;
    bool desc = false;
    bool operator==(const EnvelopeSortArray&) const = default;
};
MORVANE_CBOR_DECLARE(EnvelopeSortArray);

struct EnvelopeArrayReduce {
    std::string array_key;
    std::string field;
    std::string out;
    std::string op;  // free text: no fixed set of reductions
    bool operator==(const EnvelopeArrayReduce&) const = default;
};
MORVANE_CBOR_DECLARE(EnvelopeArrayReduce);

struct EnvelopeRatio {
    std::string numerator;
    std::string denominator;
    std::string out;
    std::int64_t factor = 0;
    bool operator==(const EnvelopeRatio&) const = default;
};
MORVANE_CBOR_DECLARE(EnvelopeRatio);

}  // namespace morvane::schema_data_pipeline
