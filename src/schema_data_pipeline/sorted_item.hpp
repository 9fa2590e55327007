#pragma once
// One CBOR item read and written again in one pass, as the stage reader's first reading
// needs it: tags dropped, undefined as null, every map keeping one entry per distinct key
// (the last one read) in canonical key order, definite lengths and shortest heads. The
// bytes are those that `read_value_tree` with canonical maps followed by `encode_value`
// give, without building the tree (the stage reader's policy of the sorting transcoder,
// schema_base/sorting_transcoder.hpp).

#include "schema_base/cbor_reader.hpp"
#include "schema_base/cbor_writer.hpp"

namespace morvane::schema_data_pipeline {

// Reads one item from `r` (its depth budget, its errors and positions) and appends its
// sorted form to `out`.
bool read_sorted_item(schema_base::CborReader& r, schema_base::Bytes& out);

}  // namespace morvane::schema_data_pipeline
