/*
 * Maps the outline operator's settings to CBOR: the configuration names the input and output
 * fields, and an optional nested record holds the emit options. No XML is read or written here.
 */
#include "schema_data_pipeline/operators/xml_opml.hpp"

#include "schema_base/record_codec.hpp"

namespace morvane::schema_data_pipeline {

// Strictness covers these options only, not the configuration around them: a misspelt
// `sort_by_urls` fails here. An `emit` present with each option at its default is still not equal
// to an absent one.
MORVANE_CBOR_DEFINE(XmlOpmlEmitOptions, record<XmlOpmlEmitOptions>("XmlOpmlEmitOptions",
    field("skip_empty_urls", &XmlOpmlEmitOptions::skip_empty_urls),
    field("fallback_text_to_url", &XmlOpmlEmitOptions::fallback_text_to_url),
    field("include_title_attribute", &XmlOpmlEmitOptions::include_title_attribute),
    field("category_field", &XmlOpmlEmitOptions::category_field),
    field("sort_by_url", &XmlOpmlEmitOptions::sort_by_url),
    field("compact_empty_element", &XmlOpmlEmitOptions::compact_empty_element),
    field("json_xml_field", &XmlOpmlEmitOptions::json_xml_field),
    field("json_count_field", &XmlOpmlEmitOptions::json_count_field))
    .strict_keys());

// An absent `emit` is left out.
MORVANE_CBOR_DEFINE(XmlOpmlConfig, record<XmlOpmlConfig>("XmlOpmlConfig",
    field("mode", &XmlOpmlConfig::mode),
    field("title", &XmlOpmlConfig::title),
    field("text_field", &XmlOpmlConfig::text_field),
    field("xml_url_field", &XmlOpmlConfig::xml_url_field),
    field("html_url_field", &XmlOpmlConfig::html_url_field),
    field("out_text_field", &XmlOpmlConfig::out_text_field),
    field("out_xml_url_field", &XmlOpmlConfig::out_xml_url_field),
    field("out_html_url_field", &XmlOpmlConfig::out_html_url_field),
    field("emit", &XmlOpmlConfig::emit).skip_if_none()));

}  // namespace morvane::schema_data_pipeline
