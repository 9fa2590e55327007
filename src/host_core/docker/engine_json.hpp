#pragma once
// Reading the Engine's JSON answers leniently: members the daemon does not read are
// skipped (the Engine adds fields from version to version), a missing or null member is
// absent, and only a member of the wrong type makes the answer unreadable.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_core/docker/engine.hpp"

namespace morvane::host_core::docker {

EngineResult<nlohmann::json> parse_answer(std::string_view body);

// The answer must be an object (or an array, for the list calls).
EngineResult<void> expect_object(const nlohmann::json& value, std::string_view what);

EngineResult<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key);
EngineResult<std::optional<std::int64_t>> optional_int(const nlohmann::json& object, std::string_view key);
// A label map; missing or null is empty.
EngineResult<std::map<std::string, std::string>> string_map(const nlohmann::json& object, std::string_view key);
// A list of texts; missing or null is empty.
EngineResult<std::vector<std::string>> string_list(const nlohmann::json& object, std::string_view key);

}  // namespace morvane::host_core::docker
