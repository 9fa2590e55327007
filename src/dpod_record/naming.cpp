/*
 * Derives Docker object names and builder ports from ids and slots, and checks environment ids,
 * keeping no state between calls. The four d-pod names share one shortening step, so the objects
 * of one assignment have a common stem and differ only in suffix. The environment id rule is coded
 * once, as a search for the first fault; the yes/no check negates its result.
 */
#include "dpod_record/naming.hpp"

#include <fmt/format.h>

#include "text/text.hpp"

namespace morvane::dpod_record {

namespace {

constexpr std::size_t SHORT_ID_CHARS = 12;
constexpr std::uint16_t FIRST_BUILDER_PORT = 18840;
constexpr std::uint16_t BUILDER_SLOTS = 4;
constexpr std::size_t MAX_ENVIRONMENT_ID_BYTES = 128;

// Explicit ranges keep the answer independent of the locale, which std::isalnum would consult.
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string assignment_short(std::string_view assignment_id) {
    std::string out;
    for (char c : assignment_id) {
        // Counts kept characters, not those read. Nothing is padded: "Ab-12" gives "ab12", and an
        // id without letters or digits gives an empty string.
        if (out.size() == SHORT_ID_CHARS) break;
        // Bytes of multi-byte UTF-8 characters are all >= 0x80 and never match.
        if (!ascii_alnum(c)) continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

std::string private_network_name(std::string_view assignment_id) {
    return fmt::format("mv-dpod-{}", assignment_short(assignment_id));
}

std::string egress_network_name(std::string_view assignment_id) {
    return fmt::format("mv-dpod-{}-egress", assignment_short(assignment_id));
}

std::string agent_container_name(std::string_view assignment_id) {
    return fmt::format("mv-dpod-{}-agent", assignment_short(assignment_id));
}

std::string sidecar_container_name(std::string_view assignment_id) {
    return fmt::format("mv-dpod-{}-sidecar", assignment_short(assignment_id));
}

std::string home_builder_name(std::uint16_t slot) { return fmt::format("home-{}", slot); }

std::optional<std::uint16_t> home_builder_port(std::uint16_t slot) {
    if (slot >= BUILDER_SLOTS) return std::nullopt;
    return static_cast<std::uint16_t>(FIRST_BUILDER_PORT + slot);
}

bool valid_environment_id(std::string_view environment_id) { return !environment_id_fault(environment_id); }

std::optional<std::string> environment_id_fault(std::string_view environment_id) {
    if (environment_id.empty()) return "it is empty";
    if (environment_id.size() > MAX_ENVIRONMENT_ID_BYTES) return fmt::format("it is {} bytes long", environment_id.size());
    // front() needs a non-empty view, so the empty test must stay ahead of this one.
    if (environment_id.front() == '-') return "it starts with '-'";
    for (std::size_t i = 0; i < environment_id.size(); ++i) {
        const char c = environment_id[i];
        if (!ascii_alnum(c) && c != '-' && c != '_') {
            // Everything before i passed as ASCII, so i is where the offending character starts;
            // "ab/c" reports offset 2.
            return fmt::format("it holds {} at offset {}", text::quoted_char_at(environment_id, i), i);
        }
    }
    return std::nullopt;
}

}  // namespace morvane::dpod_record
