#pragma once
// The labels that mark the daemon's own containers and networks in Docker.

namespace morvane::host_core::plan {

inline constexpr const char* LABEL_MANAGED = "morvane.dpod.managed";
inline constexpr const char* LABEL_ASSIGNMENT = "morvane.dpod.assignment";
inline constexpr const char* LABEL_ROLE = "morvane.dpod.role";
inline constexpr const char* LABEL_GENERATION = "morvane.dpod.generation";
inline constexpr const char* LABEL_ENVIRONMENT = "morvane.dpod.environment";
// The value of LABEL_MANAGED on everything the daemon made; any other value is not ours.
inline constexpr const char* MANAGED_VALUE = "true";

}  // namespace morvane::host_core::plan
