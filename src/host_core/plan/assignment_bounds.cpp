#include "host_core/plan/assignment_bounds.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "host_core/plan/image_reference.hpp"
#include "text/text.hpp"

namespace morvane::host_core::plan {

namespace {

using dpod_record::DpodHostAssignment;

constexpr std::size_t ID_BYTES = 128;
constexpr std::size_t TAILNET_NAME_BYTES = 253;  // a DNS name
constexpr std::size_t URL_BYTES = 2048;
constexpr std::size_t SECRET_BYTES = 1024;
constexpr std::size_t HOST_NAME_CHARS = 63;
constexpr std::size_t PLATFORM_CHARS = 64;

constexpr std::string_view ID_RULE = "an id of at most 128 bytes of UTF-8 without control characters";
constexpr std::string_view TAILNET_RULE = "a name of at most 253 bytes of UTF-8 without control characters";
constexpr std::string_view URL_RULE = "a text of at most 2048 bytes of UTF-8 without control characters";
constexpr std::string_view SECRET_RULE =
    "absent or a text of at most 1024 bytes of UTF-8 without control characters";
constexpr std::string_view HOST_NAME_RULE =
    "empty or a host name of at most 63 characters: ASCII letters, digits, '-' and '.', "
    "no part empty or starting or ending with '-'";
constexpr std::string_view PLATFORM_RULE =
    "empty or os[/arch[/variant]] of at most 64 characters: lower-case ASCII letters, digits and '_'";

// Valid UTF-8 of at most `bytes` bytes holding no C0, DEL or C1 control: a value an
// environment variable, a label and a log line all take as it is.
bool plain_text(std::string_view value, std::size_t bytes) {
    if (value.size() > bytes || !text::is_valid_utf8(value)) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (text::control_at(value, i) != 0) return false;
    }
    return true;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_platform(std::string_view platform) {
    if (platform.empty()) return true;
    if (platform.size() > PLATFORM_CHARS) return false;
    std::size_t parts = 0;
    for (std::string_view rest = platform;;) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
            })) {
            return false;
        }
        ++parts;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return parts <= 3;
}

template <auto Member, std::size_t Bytes>
bool text_within(const DpodHostAssignment& a) {
    return plain_text(a.*Member, Bytes);
}

template <auto Member>
bool secret_within(const DpodHostAssignment& a) {
    return !(a.*Member) || plain_text(*(a.*Member), SECRET_BYTES);
}

const std::array BOUNDS = {
    FieldBound{"id", ID_RULE, text_within<&DpodHostAssignment::id, ID_BYTES>},
    FieldBound{"host_id", ID_RULE, text_within<&DpodHostAssignment::host_id, ID_BYTES>},
    FieldBound{"host_owner_user_id", ID_RULE, text_within<&DpodHostAssignment::host_owner_user_id, ID_BYTES>},
    FieldBound{"tenant_id", ID_RULE, text_within<&DpodHostAssignment::tenant_id, ID_BYTES>},
    FieldBound{"environment_id",
               "1 to 128 ASCII letters, digits, '-' and '_', not starting with '-'"},
    FieldBound{"env_owner_user_id", ID_RULE, text_within<&DpodHostAssignment::env_owner_user_id, ID_BYTES>},
    FieldBound{"instance_name", HOST_NAME_RULE,
               [](const DpodHostAssignment& a) { return a.instance_name.empty() || valid_host_name(a.instance_name); }},
    FieldBound{"image", "a valid image reference", [](const DpodHostAssignment& a) {
                   return a.image.empty() || valid_image_reference(a.image);
               }, true},
    FieldBound{"sidecar_image", "a valid image reference", [](const DpodHostAssignment& a) {
                   return a.sidecar_image.empty() || valid_image_reference(a.sidecar_image);
               }, true},
    FieldBound{"cpu_millis", "any unsigned 64-bit number; the host's own cap is the most it gets"},
    FieldBound{"mem_mib", "any unsigned 64-bit number; the host's own cap is the most it gets"},
    FieldBound{"desired", "\"running\" or \"stopped\""},
    FieldBound{"generation", "any signed 64-bit number"},
    FieldBound{"relay_tailnet_name", TAILNET_RULE,
               text_within<&DpodHostAssignment::relay_tailnet_name, TAILNET_NAME_BYTES>},
    FieldBound{"tailnet_login_server", URL_RULE, text_within<&DpodHostAssignment::tailnet_login_server, URL_BYTES>},
    FieldBound{"sidecar_auth_key", SECRET_RULE, secret_within<&DpodHostAssignment::sidecar_auth_key>},
    FieldBound{"bootstrap_nonce", SECRET_RULE, secret_within<&DpodHostAssignment::bootstrap_nonce>},
    FieldBound{"updated_ms", "any signed 64-bit number"},
    FieldBound{"home_tailnet_name", TAILNET_RULE,
               text_within<&DpodHostAssignment::home_tailnet_name, TAILNET_NAME_BYTES>},
    FieldBound{"platform", PLATFORM_RULE, [](const DpodHostAssignment& a) { return valid_platform(a.platform); }},
};

}  // namespace

std::span<const FieldBound> assignment_bounds() { return BOUNDS; }

std::optional<std::string> out_of_bounds(const DpodHostAssignment& a, bool running) {
    for (const auto& bound : BOUNDS) {
        if (!bound.keeps || (bound.running_only && !running) || bound.keeps(a)) continue;
        return fmt::format("{} is not {}", bound.field, bound.rule);
    }
    return std::nullopt;
}

bool valid_host_name(std::string_view name) {
    if (name.empty() || name.size() > HOST_NAME_CHARS) return false;
    for (std::string_view rest = name;;) {
        const auto dot = rest.find('.');
        const auto part = rest.substr(0, dot);
        if (part.empty() || part.front() == '-' || part.back() == '-' ||
            !std::all_of(part.begin(), part.end(), [](char c) { return ascii_alnum(c) || c == '-'; })) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

}  // namespace morvane::host_core::plan
