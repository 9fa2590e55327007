#pragma once
// A dataset named two ways at once: by the primary key of a stored record (fixed when
// the pipeline is compiled) and by a dataset reference (resolved when it runs). Either
// or both may be absent; nothing here resolves them or checks that they agree.

#include <optional>

#include "primary_key/dataset_reference.hpp"
#include "primary_key/primary_key_id.hpp"
#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

struct CompileRuntimeDatasetReference {
    std::optional<primary_key::PrimaryKeyId> compile_time_strict_ref;
    std::optional<primary_key::DatasetReference> runtime_reference;
    bool operator==(const CompileRuntimeDatasetReference&) const = default;
};
MORVANE_CBOR_DECLARE(CompileRuntimeDatasetReference);

}  // namespace morvane::schema_data_pipeline
