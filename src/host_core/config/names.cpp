/*
 * Works out a name for this host and reduces any text to one lower-case DNS-style label. The
 * lookup tries two environment variables and then /etc/hostname, and passes what it finds through
 * the same clean-up that other callers can use directly. That clean-up ends in a fixed fallback
 * name, so the result is never empty.
 */
#include "host_core/config/config.hpp"

#include "host_core/config/white_space.hpp"
#include "text/text.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace morvane::host_core::config {

namespace {

constexpr std::size_t DNS_LABEL_MAX = 63;
constexpr std::string_view FALLBACK_HOST_NAME = "home-host";

// The environment value when it is set and valid Unicode (UTF-8 here), even when empty.
std::optional<std::string> unicode_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::string default_host_name() {
    std::string candidate;
    // A variable that is set but empty still ends the search here, and the name then becomes the
    // fallback.
    if (auto v = unicode_env("HOSTNAME")) {
        candidate = *v;
    } else if (auto c = unicode_env("COMPUTERNAME")) {
        candidate = *c;
    } else if (std::ifstream in("/etc/hostname", std::ios::binary); in) {
        std::ostringstream body;
        body << in.rdbuf();
        if (text::is_valid_utf8(body.str())) candidate = trim_white_space(body.str());
    }
    return sanitize_name(candidate);
}

std::string sanitize_name(std::string_view input) {
    // Without a dot, find gives npos and the whole input is kept. "Jörg's Mac.local" is cut to
    // "Jörg's Mac" and ends as "j-rg-s-mac".
    input = input.substr(0, input.find('.'));
    // Map character by character; every non-ASCII character (a whole UTF-8 sequence)
    // becomes one "-". Invalid bytes count as one character each.
    std::string mapped;
    std::size_t chars = 0;
    // The limit counts characters before the outer dashes are trimmed, so the result may be
    // shorter than 63.
    for (std::size_t i = 0; i < input.size() && chars < DNS_LABEL_MAX; ++chars) {
        const auto c = static_cast<unsigned char>(input[i]);
        if (c < 0x80) {
            if (c >= '0' && c <= '9') mapped += static_cast<char>(c);
            else if (c >= 'a' && c <= 'z') mapped += static_cast<char>(c);
            else if (c >= 'A' && c <= 'Z') mapped += static_cast<char>(c - 'A' + 'a');
            else mapped += '-';
            ++i;
            continue;
        }
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        // A sequence that is cut short or malformed advances by one byte, so the next byte is
        // examined afresh.
        if (i + len > input.size() || !text::is_valid_utf8(input.substr(i, len))) len = 1;
        mapped += '-';
        i += len;
    }
    const auto first = mapped.find_first_not_of('-');
    if (first == std::string::npos) return std::string(FALLBACK_HOST_NAME);
    const auto last = mapped.find_last_not_of('-');
    return mapped.substr(first, last - first + 1);
}

}  // namespace morvane::host_core::config
