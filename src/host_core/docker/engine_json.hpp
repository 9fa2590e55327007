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

// Cuts a streamed answer (JSON values one per line, or back to back) into the texts of
// its values, whatever the chunks it arrives in. Only objects and arrays are expected; a
// value that grows past `max_value` bytes makes the stream unreadable, so a runaway
// answer cannot exhaust memory.
class JsonValueStream {
public:
    explicit JsonValueStream(std::size_t max_value = std::size_t{1} << 20) : max_value_(max_value) {}

    void push(std::string_view bytes) { buffer_.append(bytes); }
    // The next complete value's text; nothing while more bytes are needed.
    EngineResult<std::optional<std::string>> next();
    // True when nothing but white space is left over (checked at the stream's end).
    bool drained() const;

private:
    std::string buffer_;
    std::size_t scan_ = 0;   // where scanning goes on in buffer_
    std::size_t depth_ = 0;  // open objects and arrays of the current value
    bool in_string_ = false;
    bool escaped_ = false;
    std::size_t max_value_;
};

// The answer must be an object (or an array, for the list calls).
EngineResult<void> expect_object(const nlohmann::json& value, std::string_view what);

EngineResult<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key);
EngineResult<std::optional<std::int64_t>> optional_int(const nlohmann::json& object, std::string_view key);
// A label map; missing or null is empty.
EngineResult<std::map<std::string, std::string>> string_map(const nlohmann::json& object, std::string_view key);
// A list of texts; missing or null is empty.
EngineResult<std::vector<std::string>> string_list(const nlohmann::json& object, std::string_view key);

}  // namespace morvane::host_core::docker
