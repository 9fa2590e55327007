#include "host_core/plan/image_reference.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

namespace morvane::host_core::plan {

namespace {

constexpr std::size_t NAME_MAX_CHARS = 255;
constexpr std::size_t TAG_MAX_CHARS = 128;
constexpr std::size_t IMAGE_ID_HEX = 64;

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }

template <class Pred>
bool all_of(std::string_view text, Pred pred) {
    return std::all_of(text.begin(), text.end(), pred);
}

// [a-z0-9]+ ([._] | "__" | "-"+) [a-z0-9]+ ...
bool path_component(std::string_view text) {
    std::size_t at = 0;
    while (true) {
        const auto run = at;
        while (at < text.size() && is_lower_alnum(text[at])) ++at;
        if (at == run) return false;
        if (at == text.size()) return true;
        if (text[at] == '.') {
            ++at;
        } else if (text[at] == '_') {
            at += text.substr(at).starts_with("__") ? 2 : 1;
        } else if (text[at] == '-') {
            while (at < text.size() && text[at] == '-') ++at;
        } else {
            return false;
        }
    }
}

bool path(std::string_view text) {
    for (;;) {
        const auto slash = text.find('/');
        if (!path_component(text.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        text.remove_prefix(slash + 1);
    }
}

bool label(std::string_view text) {
    return !text.empty() && is_alnum(text.front()) && is_alnum(text.back()) &&
           all_of(text, [](char c) { return is_alnum(c) || c == '-'; });
}

bool domain(std::string_view text) {
    std::string_view host = text;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        if (!all_of(text.substr(1, close - 1), [](char c) { return is_hex(c) || c == ':'; })) return false;
        host = text.substr(0, close + 1);
        text.remove_prefix(close + 1);
        if (text.empty()) return true;
        if (text.front() != ':') return false;
    } else {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        for (std::string_view rest = host;;) {
            const auto dot = rest.find('.');
            if (!label(rest.substr(0, dot))) return false;
            if (dot == std::string_view::npos) break;
            rest.remove_prefix(dot + 1);
        }
        if (colon == std::string_view::npos) return true;
        text.remove_prefix(colon);
    }
    const auto port = text.substr(1);
    return !port.empty() && all_of(port, is_digit);
}

bool tag(std::string_view text) {
    return !text.empty() && text.size() <= TAG_MAX_CHARS && is_word(text.front()) &&
           all_of(text, [](char c) { return is_word(c) || c == '.' || c == '-'; });
}

// The algorithms the engine and the registries take, each with the length of its hex.
bool digest(std::string_view text) {
    constexpr std::pair<std::string_view, std::size_t> ALGORITHMS[] = {{"sha256", 64}, {"sha384", 96}, {"sha512", 128}};
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const auto hex = text.substr(colon + 1);
    const auto known = std::ranges::find(ALGORITHMS, text.substr(0, colon), &std::pair<std::string_view, std::size_t>::first);
    return known != std::end(ALGORITHMS) && hex.size() == known->second && all_of(hex, is_lower_hex);
}

}  // namespace

bool valid_image_reference(std::string_view image) {
    std::string_view name = image;
    if (const auto at = image.find('@'); at != std::string_view::npos) {
        if (!digest(image.substr(at + 1))) return false;
        name = image.substr(0, at);
    }
    // A tag follows the last ':' that comes after the last '/' (a ':' before it is a port).
    const auto colon = name.rfind(':');
    const auto slash = name.rfind('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
        if (!tag(name.substr(colon + 1))) return false;
        name = name.substr(0, colon);
    }
    if (name.empty() || name.size() > NAME_MAX_CHARS) return false;
    if (image.size() == IMAGE_ID_HEX && all_of(image, is_lower_hex)) {
        return false;
    }
    // The first part names a registry as registry_host reads it; otherwise it is the path's.
    if (const auto first = name.find('/'); first != std::string_view::npos) {
        const auto head = name.substr(0, first);
        if (head == "localhost" || head.find_first_of(".:") != std::string_view::npos) {
            return domain(head) && path(name.substr(first + 1));
        }
    }
    return path(name);
}

}  // namespace morvane::host_core::plan
