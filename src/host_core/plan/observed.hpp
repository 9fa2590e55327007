#pragma once
// What one converge turn saw of the daemon's own containers and networks in Docker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::host_core::plan {

// The role of a managed container, in this order.
enum class Role { Sidecar, Agent };

// The label text of a role: "sidecar" or "agent".
std::string_view role_label(Role role);

// Exactly "sidecar" or "agent"; anything else (other case, blanks, empty) is none.
std::optional<Role> parse_role(std::string_view text);

// A managed container (labelled "morvane.dpod.managed" = "true" with an assignment and a
// readable role).
struct ObservedContainer {
    std::string name;  // without the leading '/'
    std::string assignment;
    std::int64_t generation = -1;  // -1 when the label is missing or not a decimal integer
    Role role = Role::Sidecar;
    bool running = false;

    friend bool operator==(const ObservedContainer&, const ObservedContainer&) = default;
};

// A managed network and the assignment it belongs to.
struct ObservedNetwork {
    std::string name;
    std::string assignment;

    friend bool operator==(const ObservedNetwork&, const ObservedNetwork&) = default;
};

struct Observation {
    std::vector<ObservedContainer> containers;
    std::vector<ObservedNetwork> networks;
};

}  // namespace morvane::host_core::plan
