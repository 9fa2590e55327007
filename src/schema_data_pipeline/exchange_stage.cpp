#include "schema_data_pipeline/exchange_stage.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Every member is written, the absent flow and key columns as null.
MORVANE_CBOR_DEFINE(ExchangeStage, record<ExchangeStage>("ExchangeStage",
    field("unary_flow", &ExchangeStage::unary_flow),
    field("strategy", &ExchangeStage::strategy),
    field("partition_count", &ExchangeStage::partition_count),
    field("partition_key_columns", &ExchangeStage::partition_key_columns),
    field("range_boundaries", &ExchangeStage::range_boundaries),
    field("partitioner_config", &ExchangeStage::partitioner_config)));

}  // namespace morvane::schema_data_pipeline
