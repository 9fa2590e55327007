/*
 * Converts a role to its label text and back, so what role_label gives is what parse_role accepts.
 */
#include "host_core/plan/observed.hpp"

namespace morvane::host_core::plan {

std::string_view role_label(Role role) { return role == Role::Sidecar ? "sidecar" : "agent"; }

std::optional<Role> parse_role(std::string_view text) {
    if (text == "sidecar") return Role::Sidecar;
    if (text == "agent") return Role::Agent;
    return std::nullopt;
}

}  // namespace morvane::host_core::plan
