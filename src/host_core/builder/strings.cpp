/*
 * Both helpers return views into the caller's text, which must outlive them.
 */
#include "host_core/builder/strings.hpp"

namespace morvane::host_core::builder {

std::vector<std::string_view> split_search_path(std::string_view search_path) {
    std::vector<std::string_view> entries;
    std::size_t start = 0;
    while (true) {
        const auto colon = search_path.find(':', start);
        // With no colon left, npos - start still covers the rest: "a::b" gives "a", "", "b".
        entries.push_back(search_path.substr(start, colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return entries;
}

std::string_view trim_whitespace(std::string_view text) {
    // Text of white space alone shrinks to empty, where front() and back() must not be called.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace morvane::host_core::builder
