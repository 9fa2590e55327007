/*
 * Decides whether the engine's API version is at least 1.44 by reading it as two decimal numbers;
 * a version that is missing or reads otherwise counts as unsupported.
 */
#include "host_core/docker/probe.hpp"

#include <charconv>
#include <string_view>
#include <utility>

namespace morvane::host_core::docker {

namespace {

// An unsigned 32-bit decimal with one optional leading '+'.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only digits are left by now, so this catches numbers too large for 32 bits, from 4294967296
    // up.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

bool DockerProbe::api_supported() const {
    if (!api_version) return false;
    std::string_view text = *api_version;
    constexpr std::string_view BLANKS = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return false;
    text = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
    const auto point = text.find('.');
    if (point == std::string_view::npos) return false;
    auto major = parse_u32(text.substr(0, point));
    // The minor is everything after the first point, so "1.44.1" is refused.
    auto minor = parse_u32(text.substr(point + 1));
    if (!major || !minor) return false;
    // Pairs compare the major first, then the minor as a number: 1.9 is below 1.44, and 2.0 is
    // above it.
    return std::pair{*major, *minor} >= std::pair{1u, 44u};
}

}  // namespace morvane::host_core::docker
