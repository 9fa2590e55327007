#include "schema_data_pipeline/operator_invocation.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// The slots up to `named_multi_read` are written as null when absent; the last three are
// left out, so the map holds 22 to 25 entries.
MORVANE_CBOR_DEFINE(OperatorInvocation, record<OperatorInvocation>("OperatorInvocation",
    field("name", &OperatorInvocation::name),
    field("db_query", &OperatorInvocation::db_query),
    field("db_write", &OperatorInvocation::db_write),
    field("internal_rpc", &OperatorInvocation::internal_rpc),
    field("json_rows_transform", &OperatorInvocation::json_rows_transform),
    field("filter_paginate_envelope", &OperatorInvocation::filter_paginate_envelope),
    field("multi_read_merge", &OperatorInvocation::multi_read_merge),
    field("aggregate", &OperatorInvocation::aggregate),
    field("static_source", &OperatorInvocation::static_source),
    field("conditional_status", &OperatorInvocation::conditional_status),
    field("xml_opml", &OperatorInvocation::xml_opml),
    field("forward_stream", &OperatorInvocation::forward_stream),
    field("webhook_ingest", &OperatorInvocation::webhook_ingest),
    field("handler_write", &OperatorInvocation::handler_write),
    field("handler_unary", &OperatorInvocation::handler_unary),
    field("handler_stream", &OperatorInvocation::handler_stream),
    field("handler_ws", &OperatorInvocation::handler_ws),
    field("request_source", &OperatorInvocation::request_source),
    field("request_project", &OperatorInvocation::request_project),
    field("arrow_rows", &OperatorInvocation::arrow_rows),
    field("unwrap_json_field", &OperatorInvocation::unwrap_json_field),
    field("named_multi_read", &OperatorInvocation::named_multi_read),
    field("record_submit", &OperatorInvocation::record_submit).skip_if_none(),
    field("record_reduce", &OperatorInvocation::record_reduce).skip_if_none(),
    field("record_query", &OperatorInvocation::record_query).skip_if_none()));

}  // namespace morvane::schema_data_pipeline
