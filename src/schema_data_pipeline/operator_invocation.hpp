/*
 * Declares the record that gathers the operator configurations side by side, each in its own
 * optional, next to a name. A reader finds the configuration by testing which slots hold a value.
 * The codec's field list pairs each slot with a wire key.
 */
#pragma once
// The operator a transform stage invokes: a free-text name and one optional slot per
// operator configuration. Any number of slots may be present and nothing ties `name`
// to them; the record carries both unchecked.

#include <optional>
#include <string>

#include "schema_base/record.hpp"
#include "schema_data_pipeline/operators/aggregate.hpp"
#include "schema_data_pipeline/operators/backend_configs.hpp"
#include "schema_data_pipeline/operators/dataset_read.hpp"
#include "schema_data_pipeline/operators/envelope_filter.hpp"
#include "schema_data_pipeline/operators/http_configs.hpp"
#include "schema_data_pipeline/operators/json_rows_transform.hpp"
#include "schema_data_pipeline/operators/multi_read_merge.hpp"
#include "schema_data_pipeline/operators/record_query.hpp"
#include "schema_data_pipeline/operators/record_reduce.hpp"
#include "schema_data_pipeline/operators/record_submit.hpp"
#include "schema_data_pipeline/operators/request_configs.hpp"
#include "schema_data_pipeline/operators/xml_opml.hpp"

namespace morvane::schema_data_pipeline {

// The slots are independent optionals, not a variant, so filling one does not clear another.
struct OperatorInvocation {
    std::string name;
    std::optional<DbQueryConfig> db_query;
    std::optional<DbWriteConfig> db_write;
    std::optional<InternalRpcConfig> internal_rpc;
    std::optional<JsonRowsTransformConfig> json_rows_transform;
    std::optional<FilterPaginateEnvelopeConfig> filter_paginate_envelope;
    std::optional<MultiReadMergeConfig> multi_read_merge;
    // This is the operator's own configuration, not the `FoldStage` that a dataset read stage
    // holds under the same member name.
    std::optional<AggregateConfig> aggregate;
    std::optional<StaticSourceConfig> static_source;
    std::optional<ConditionalStatusConfig> conditional_status;
    std::optional<XmlOpmlConfig> xml_opml;
    std::optional<ForwardStreamConfig> forward_stream;
    std::optional<WebhookIngestConfig> webhook_ingest;
    std::optional<HandlerWriteConfig> handler_write;
    std::optional<HandlerUnaryConfig> handler_unary;
    std::optional<HandlerStreamConfig> handler_stream;
    std::optional<HandlerWsConfig> handler_ws;
    std::optional<RequestSourceConfig> request_source;
    std::optional<RequestProjectConfig> request_project;
    // The type has no members, so presence is all this slot tells: an empty map when set, null
    // when not.
    std::optional<ArrowRowsConfig> arrow_rows;
    std::optional<UnwrapJsonFieldConfig> unwrap_json_field;
    std::optional<NamedMultiReadConfig> named_multi_read;
    // From here on an absent slot adds no entry. With only `record_query` set the map holds 23
    // entries, the 22 fixed ones and that one.
    std::optional<RecordSubmitConfig> record_submit;
    std::optional<RecordReduceConfig> record_reduce;
    std::optional<RecordQueryConfig> record_query;
    // An absent slot and a slot holding a default-built configuration compare unequal.
    bool operator==(const OperatorInvocation&) const = default;
};
MORVANE_CBOR_DECLARE(OperatorInvocation);

}  // namespace morvane::schema_data_pipeline
