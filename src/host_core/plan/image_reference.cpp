/*
 * Checks a string against the image reference form and words the first fault it meets; no fault
 * means the reference is well formed. The text is cut from the right: the digest goes first, then
 * the tag, and what remains is a name made of an optional registry and a path. The pieces are
 * views into the caller's string. Checks that quote a character also take the whole image and an
 * offset, so that positions count from its start.
 */
#include "host_core/plan/image_reference.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "text/text.hpp"

namespace morvane::host_core::plan {

namespace {

// Covers the registry and its port as well as the path, but not the tag or digest, which are cut
// off before the test.
constexpr std::size_t NAME_MAX_CHARS = 255;
constexpr std::size_t TAG_MAX_CHARS = 128;
constexpr std::size_t IMAGE_ID_HEX = 64;

// The ranges are spelled out so that the result does not depend on the locale and bytes above 0x7F
// never match.
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }

// True for empty text, so callers that need at least one character must test for that themselves.
template <class Pred>
bool all_of(std::string_view text, Pred pred) {
    return std::all_of(text.begin(), text.end(), pred);
}

// [a-z0-9]+ ([._] | "__" | "-"+) [a-z0-9]+ ...
bool path_component(std::string_view text) {
    std::size_t at = 0;
    while (true) {
        // Each pass takes one run of letters and digits, then one separator. "a__b" passes; in
        // "a___b" the third '_' is where a run should start, so the run is empty and the component
        // fails. A trailing separator fails the same way.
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

// What of a path (at `offset` in the image) breaks its form, or none.
std::optional<std::string> path_fault(std::string_view image, std::size_t offset, std::string_view text) {
    // The whole path is scanned for foreign characters before it is split, so such a fault is
    // reported with its character and position rather than as a badly joined part.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!is_lower_alnum(c) && c != '.' && c != '_' && c != '-' && c != '/') {
            return fmt::format("its path holds {} at offset {}", text::quoted_char_at(image, offset + i), offset + i);
        }
    }
    for (;;) {
        const auto slash = text.find('/');
        const auto component = text.substr(0, slash);
        if (component.empty()) return std::string("its path has an empty part");
        if (!path_component(component)) {
            return std::string("a part of its path does not begin and end with a letter or digit, or joins them "
                               "otherwise than by '.', '_', '__' or '-'");
        }
        if (slash == std::string_view::npos) return std::nullopt;
        // After a trailing '/', as in "app/", this leaves empty text, which the next pass reports
        // as an empty part.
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
        // A position of 1 means "[]", which has to be caught here because all_of accepts empty
        // text.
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
    // Both branches arrive with text starting at the ':', so "[::1]:5000" and "localhost:5000"
    // both leave "5000". A second ':' fails as a non-digit.
    const auto port = text.substr(1);
    return !port.empty() && all_of(port, is_digit);
}

// What of a tag (at `offset` in the image) breaks its form, or none.
std::optional<std::string> tag_fault(std::string_view image, std::size_t offset, std::string_view text) {
    if (text.empty()) return std::string("its tag is empty");
    if (text.size() > TAG_MAX_CHARS) return fmt::format("its tag is {} characters long", text.size());
    // The first character is tested apart because '.' and '-' are allowed in a tag but cannot
    // start it.
    if (!is_word(text.front())) {
        return fmt::format("its tag starts with {}", text::quoted_char_at(image, offset));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!is_word(c) && c != '.' && c != '-') {
            return fmt::format("its tag holds {} at offset {}", text::quoted_char_at(image, offset + i), offset + i);
        }
    }
    return std::nullopt;
}

// The algorithms the engine and the registries take, each with the length of its hex.
bool digest(std::string_view text) {
    constexpr std::pair<std::string_view, std::size_t> ALGORITHMS[] = {{"sha256", 64}, {"sha384", 96}, {"sha512", 128}};
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const auto hex = text.substr(colon + 1);
    const auto known = std::ranges::find(ALGORITHMS, text.substr(0, colon), &std::pair<std::string_view, std::size_t>::first);
    // The end test must come first, since known is dereferenced right after it. The exact length
    // also rules out empty hex.
    return known != std::end(ALGORITHMS) && hex.size() == known->second && all_of(hex, is_lower_hex);
}

}  // namespace

bool valid_image_reference(std::string_view image) { return !image_reference_fault(image); }

std::optional<std::string> image_reference_fault(std::string_view image) {
    std::string_view name = image;
    // The digest has a ':' of its own, so it must go before the tag is looked for. Cutting at the
    // first '@' puts a second one inside the digest, where it fails.
    if (const auto at = image.find('@'); at != std::string_view::npos) {
        if (!digest(image.substr(at + 1))) {
            return std::string("its digest is not sha256, sha384 or sha512 with 64, 96 or 128 lower-case hexadecimal "
                               "digits");
        }
        name = image.substr(0, at);
    }
    // A tag follows the last ':' that comes after the last '/' (a ':' before it is a port).
    const auto colon = name.rfind(':');
    const auto slash = name.rfind('/');
    // In "localhost:5000/app" the ':' at 9 comes before the '/' at 14, so it belongs to the port.
    // In "localhost:5000/app:v1" the last ':' is at 18, and the tag starts at 19. With no '/', as
    // in "app:5000", the digits are a tag.
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
        if (auto fault = tag_fault(image, colon + 1, name.substr(colon + 1))) return fault;
        name = name.substr(0, colon);
    }
    if (name.empty()) return std::string("its name is empty");
    if (name.size() > NAME_MAX_CHARS) return fmt::format("its name is {} characters long", name.size());
    // Tests the whole image, not the name, so 64 hexadecimal digits followed by a tag or digest
    // are still taken as a name.
    if (image.size() == IMAGE_ID_HEX && all_of(image, is_lower_hex)) {
        return std::string("it is an image id, not a reference");
    }
    // The first part names a registry as registry_host reads it; otherwise it is the path's.
    if (const auto first = name.find('/'); first != std::string_view::npos) {
        const auto head = name.substr(0, first);
        if (head == "localhost" || head.find_first_of(".:") != std::string_view::npos) {
            if (!domain(head)) return std::string("its registry is not a host name or address with an optional port");
            // The offset skips the registry and its '/', so a reported position still counts from
            // the start of the image.
            return path_fault(image, first + 1, name.substr(first + 1));
        }
    }
    return path_fault(image, 0, name);
}

}  // namespace morvane::host_core::plan
