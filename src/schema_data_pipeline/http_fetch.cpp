/*
 * Defines the wire form of the HTTP fetch stage and the records nested in it. Header pairs and
 * field mappings go out as arrays of small maps, and pagination as one optional map. Pagination is
 * the only part that rejects unknown or missing keys, so a bad pagination map also fails the read
 * of the stage around it.
 */
#include "schema_data_pipeline/http_fetch.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// A pair is a map of two entries inside the `headers` array. One map keyed by header name would
// lose a repeated header.
MORVANE_CBOR_DEFINE(KeyVal, record<KeyVal>("KeyVal", field("key", &KeyVal::key), field("value", &KeyVal::value)));

// All three are plain text, so a mapping with an unknown Arrow type name still reads and writes
// unchanged.
MORVANE_CBOR_DEFINE(FieldMapping, record<FieldMapping>("FieldMapping",
    field("source_path", &FieldMapping::source_path),
    field("output_column", &FieldMapping::output_column),
    field("arrow_type", &FieldMapping::arrow_type)));

// Strict and without defaults: an unknown key or a missing field fails the read.
MORVANE_CBOR_DEFINE(HttpPagePagination, record<HttpPagePagination>("HttpPagePagination",
    field("page_param", &HttpPagePagination::page_param),
    field("page_path", &HttpPagePagination::page_path),
    field("total_pages_path", &HttpPagePagination::total_pages_path),
    field("items_path", &HttpPagePagination::items_path),
    field("max_pages", &HttpPagePagination::max_pages),
    field("max_items", &HttpPagePagination::max_items))
    .strict_keys()
    .required());

// A counted map: an absent pagination is left out, key and all.
MORVANE_CBOR_DEFINE(HttpFetchStage, record<HttpFetchStage>("HttpFetchStage",
    field("http_method", &HttpFetchStage::http_method),
    field("url_template", &HttpFetchStage::url_template),
    field("headers", &HttpFetchStage::headers),
    field("request_body_template", &HttpFetchStage::request_body_template),
    field("auth_kind", &HttpFetchStage::auth_kind),
    field("auth_secret_ref", &HttpFetchStage::auth_secret_ref),
    field("auth_param_name", &HttpFetchStage::auth_param_name),
    field("response_path", &HttpFetchStage::response_path),
    field("response_fields", &HttpFetchStage::response_fields),
    field("timeout_ms", &HttpFetchStage::timeout_ms),
    field("max_concurrent", &HttpFetchStage::max_concurrent),
    field("on_error", &HttpFetchStage::on_error),
    field("pagination", &HttpFetchStage::pagination).skip_if_none()));

}  // namespace morvane::schema_data_pipeline
