/*
 * Gives each placeholder configuration its writer and reader through one macro, so that all of
 * them share the same empty, strict form.
 */
#include "schema_data_pipeline/operators/pending_configs.hpp"

#include "schema_base/record_codec.hpp"

// `#Type` makes the record name from the type's own name, so the two cannot drift apart.
#define MORVANE_DEFINE_PENDING_OPERATOR_CONFIG(Type) \
    MORVANE_CBOR_DEFINE(Type, record<Type>(#Type).strict_keys())

namespace morvane::schema_data_pipeline {

MORVANE_DEFINE_PENDING_OPERATOR_CONFIG(NamedMultiReadConfig);

MORVANE_DEFINE_PENDING_OPERATOR_CONFIG(InternalRpcConfig);

MORVANE_DEFINE_PENDING_OPERATOR_CONFIG(RecordSubmitConfig);
MORVANE_DEFINE_PENDING_OPERATOR_CONFIG(RecordReduceConfig);

}  // namespace morvane::schema_data_pipeline
