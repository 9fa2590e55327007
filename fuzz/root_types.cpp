// The root types of the base, primary-key, transaction and data-pipeline libraries, and
// the codec's test records.

#include "fuzz/roots.hpp"
#include "primary_key/dataset_reference.hpp"
#include "primary_key/primary_key_id.hpp"
#include "schema_base/base/keys.hpp"
#include "schema_base/support/test_records.hpp"
#include "schema_data_pipeline/dataflow.hpp"
#include "schema_data_pipeline/transform_binding.hpp"
#include "schema_tx/core/operation_event.hpp"
#include "schema_tx/core/transaction.hpp"

namespace morvane::fuzz {

std::span<const RootType> base_root_types() {
    static const RootType types[] = {root_type<schema_base::PublicKey>("PublicKey")};
    return types;
}

std::span<const RootType> primary_key_root_types() {
    static const RootType types[] = {
        root_type<primary_key::DatasetReference>("DatasetReference"),
        root_type<primary_key::PrimaryKeyId>("PrimaryKeyId"),
    };
    return types;
}

std::span<const RootType> tx_root_types() {
    static const RootType types[] = {
        root_type<schema_tx::Transaction>("Transaction"),
        root_type<schema_tx::OperationEvent>("OperationEvent"),
    };
    return types;
}

std::span<const RootType> data_pipeline_root_types() {
    // A dataflow's stage entries are read straight into their wire record or through
    // their sorted form: the same input goes through those routes against each other and
    // against the value tree.
    static const RootType types[] = {
        root_type<schema_data_pipeline::Dataflow>("Dataflow", &check_dataflow_readings),
        root_type<schema_data_pipeline::TransformBinding>("TransformBinding"),
    };
    return types;
}

std::span<const RootType> test_record_types() {
    using namespace schema_base::testing;
    static const RootType types[] = {
        record_type<Sample>("test-Sample"),         record_type<Options>("test-Options"),
        record_type<Expr>("test-Expr"),             record_type<Shape>("test-Shape"),
        record_type<StrictPair>("test-StrictPair"),
    };
    return types;
}

}  // namespace morvane::fuzz
