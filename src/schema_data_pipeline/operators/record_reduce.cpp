/*
 * Ties the reduce configuration to its wire form; the reducer is carried by name and not looked up
 * here.
 */
#include "schema_data_pipeline/operators/record_reduce.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Nothing here checks that a name in `optional_reads` matches one of the listed reads.
MORVANE_CBOR_DEFINE(RecordReduceConfig, record<RecordReduceConfig>("RecordReduceConfig",
    field("reducer", &RecordReduceConfig::reducer),
    field("reads", &RecordReduceConfig::reads),
    field("response_reads", &RecordReduceConfig::response_reads),
    field("optional_reads", &RecordReduceConfig::optional_reads)));

}  // namespace morvane::schema_data_pipeline
