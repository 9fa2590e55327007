#pragma once
// The XML outline (OPML) operator: which row fields give each outline entry's text and
// URLs, where the results go, and how the document is emitted.

#include <cstdint>
#include <optional>
#include <string>

#include "schema_base/record.hpp"

namespace morvane::schema_data_pipeline {

// Strict: a key that names no option fails the read.
struct XmlOpmlEmitOptions {
    bool skip_empty_urls = false;
    bool fallback_text_to_url = false;
    bool include_title_attribute = false;
    std::string category_field;
    bool sort_by_url = false;
    bool compact_empty_element = false;
    std::string json_xml_field;
    std::string json_count_field;
    bool operator==(const XmlOpmlEmitOptions&) const = default;
};
MORVANE_CBOR_DECLARE(XmlOpmlEmitOptions);

struct XmlOpmlConfig {
    std::int32_t mode = 0;
    std::string title;
    std::string text_field;
    std::string xml_url_field;
    std::string html_url_field;
    std::string out_text_field;
    std::string out_xml_url_field;
    std::string out_html_url_field;
    std::optional<XmlOpmlEmitOptions> emit;
    bool operator==(const XmlOpmlConfig&) const = default;
};
MORVANE_CBOR_DECLARE(XmlOpmlConfig);

}  // namespace morvane::schema_data_pipeline
