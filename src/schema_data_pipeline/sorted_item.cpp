#include "schema_data_pipeline/sorted_item.hpp"

#include <utility>

#include "schema_base/sorting_transcoder.hpp"

namespace morvane::schema_data_pipeline {

bool read_sorted_item(schema_base::CborReader& r, schema_base::Bytes& out) {
    // The policy's defaults are the generic value's: keys of every kind, the last of a
    // repeated key kept, nulls kept, byte strings and floats as they are.
    schema_base::TranscodeOutput sorted(std::move(out));
    const bool read = schema_base::transcode_sorted(r, schema_base::TranscodePolicy{}, sorted);
    out = sorted.take();
    return read;
}

}  // namespace morvane::schema_data_pipeline
