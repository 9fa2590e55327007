#pragma once
// Where a dataflow's rows come from and where they go. A source holds a kind code and
// one optional settings record per kind of source; a sink names its output locations.
// Neither relates its kind code to the members it carries.

#include <cstdint>
#include <optional>
#include <string>

#include "primary_key/dataset_reference.hpp"
#include "schema_base/record.hpp"
#include "schema_data_pipeline/source_kinds.hpp"

namespace morvane::schema_data_pipeline {

struct Source {
    std::int32_t kind = 0;
    std::optional<primary_key::DatasetReference> dataset;
    std::optional<HttpTrigger> http;
    std::string notify_channel;
    std::optional<LocalGeneratorSpec> local_generator;
    std::optional<LanceSourceSpec> lance;
    std::optional<RecordSourceSpec> record;
    std::string parquet_path;
    std::optional<JsonlSourceSpec> jsonl;
    bool operator==(const Source&) const = default;
};
MORVANE_CBOR_DECLARE(Source);

struct Sink {
    std::int32_t kind = 0;
    std::optional<primary_key::DatasetReference> dataset;
    std::string hos_path;
    std::string lance_path;
    std::string postgres_table;
    std::string hos_bucket;
    std::string lance_dataset_name;
    bool write_transactions = false;
    std::string transaction_hos_path;
    std::optional<bool> write_sidecars;
    bool operator==(const Sink&) const = default;
};
MORVANE_CBOR_DECLARE(Sink);

}  // namespace morvane::schema_data_pipeline
