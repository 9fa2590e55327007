#pragma once
// Names of the Docker objects managed for a d-pod and of the home-builder slots, and the
// check that an environment id is safe to use in paths and URLs. Each name is a pure
// function of its id, so an assignment keeps its names across turns and restarts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::dpod_record {

// The first twelve ASCII letters and digits of an assignment id, lower-cased; every
// other character is dropped.
std::string assignment_short(std::string_view assignment_id);

// "mv-dpod-{short}" and its suffixed forms, from the full assignment id.
std::string private_network_name(std::string_view assignment_id);
std::string egress_network_name(std::string_view assignment_id);
std::string agent_container_name(std::string_view assignment_id);
std::string sidecar_container_name(std::string_view assignment_id);

// "home-{slot}".
std::string home_builder_name(std::uint16_t slot);

// The tunnel port of a builder slot: 18840 + slot for slots 0 to 3, none above.
std::optional<std::uint16_t> home_builder_port(std::uint16_t slot);

// 1 to 128 bytes of ASCII letters, digits, '-' and '_', not starting with '-'.
bool valid_environment_id(std::string_view environment_id);
// What of an environment id breaks that rule, or none: "it is empty", "it is {n} bytes
// long", "it starts with '-'" or "it holds {quoted character} at offset {i}".
std::optional<std::string> environment_id_fault(std::string_view environment_id);

}  // namespace morvane::dpod_record
