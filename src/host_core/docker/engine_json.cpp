/*
 * Turns the engine's answer text into checked values and gives decoding failures back as errors of
 * kind Decode. parse_answer builds a whole document; expect_object and the typed readers then
 * check it and copy single members out, the readers through one shared lookup. JsonValueStream
 * serves answers that arrive in pieces: the caller pushes bytes, calls next until it gives
 * nothing, and asks drained once the stream has ended. It follows only brackets and strings, so
 * the texts it cuts out still have to be parsed.
 */
#include "host_core/docker/engine_json.hpp"

#include <fmt/format.h>

namespace morvane::host_core::docker {

namespace {

EngineError decode_error(std::string text) { return EngineError{EngineError::Kind::Decode, 0, std::move(text)}; }

// The pointer leads into `object` and holds only while that document lives unchanged. A value that
// is not an object gives null as well, so a caller that must tell this from a missing member runs
// expect_object first.
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

}  // namespace

EngineResult<nlohmann::json> parse_answer(std::string_view body) {
    // The `false` turns exceptions off: malformed or empty input comes back as a discarded value
    // instead of a throw.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded()) return std::unexpected(decode_error("undecodable engine answer: not JSON"));
    return doc;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// Scanning resumes at scan_ with the depth and string state of the last call, so a value may be
// split anywhere. After the chunk `{"a` the state is depth_ 1, in_string_ true and scan_ 3, and
// the next chunk goes on from there.
EngineResult<std::optional<std::string>> JsonValueStream::next() {
    while (scan_ < buffer_.size()) {
        const char c = buffer_[scan_];
        if (depth_ == 0) {
            // Between values: white space, then the start of the next one.
            if (is_blank(c)) {
                ++scan_;
                continue;
            }
            // scan_ stays on the offending character, so each later call fails the same way.
            if (c != '{' && c != '[') {
                return std::unexpected(decode_error("undecodable engine answer: the stream holds a value that is not an object"));
            }
            // Dropping what came before puts the value at offset 0, with scan_ just past its
            // opening bracket; the cut at the closing one relies on this.
            buffer_.erase(0, scan_);
            scan_ = 1;
            depth_ = 1;
            continue;
        }
        ++scan_;
        // Brackets inside a string must not count: in `{"a":"}"}` only the last brace closes the
        // value. escaped_ covers one character, so `\"` does not end the string.
        if (in_string_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                in_string_ = false;
            }
            continue;
        }
        if (c == '"') {
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if (c == '}' || c == ']') {
            // Both bracket kinds share one count, so `{]` is cut out too and only parsing it shows
            // the mismatch.
            if (--depth_ == 0) {
                std::string value = buffer_.substr(0, scan_);
                buffer_.erase(0, scan_);
                scan_ = 0;
                return std::optional<std::string>(std::move(value));
            }
        }
    }
    if (depth_ == 0) {
        buffer_.clear();
        scan_ = 0;
    } else if (buffer_.size() > max_value_) {
        return std::unexpected(decode_error(
            fmt::format("undecodable engine answer: a streamed value is longer than {} bytes", max_value_)));
    }
    return std::optional<std::string>{};
}

// Also false while a complete value still waits in the buffer, so next has to be called until it
// gives nothing.
bool JsonValueStream::drained() const {
    if (depth_ != 0) return false;
    for (std::size_t i = scan_; i < buffer_.size(); ++i) {
        if (!is_blank(buffer_[i])) return false;
    }
    return true;
}

EngineResult<void> expect_object(const nlohmann::json& value, std::string_view what) {
    if (!value.is_object()) {
        return std::unexpected(decode_error(fmt::format("undecodable engine answer: {} is not an object", what)));
    }
    return {};
}

EngineResult<std::optional<std::string>> optional_string(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value) return std::optional<std::string>{};
    if (!value->is_string()) {
        return std::unexpected(decode_error(fmt::format("undecodable engine answer: {} is not a text", key)));
    }
    return std::optional<std::string>{value->get<std::string>()};
}

EngineResult<std::optional<std::int64_t>> optional_int(const nlohmann::json& object, std::string_view key) {
    const auto* value = member(object, key);
    if (!value) return std::optional<std::int64_t>{};
    if (value->is_number_integer()) {
        // The library keeps non-negative integers as unsigned, up to 64 bits. 9223372036854775808
        // would turn negative in the conversion below, so it is refused first.
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::unexpected(decode_error(fmt::format("undecodable engine answer: {} is out of range", key)));
        }
        return std::optional<std::int64_t>{value->get<std::int64_t>()};
    }
    return std::unexpected(decode_error(fmt::format("undecodable engine answer: {} is not an integer", key)));
}

EngineResult<std::map<std::string, std::string>> string_map(const nlohmann::json& object, std::string_view key) {
    std::map<std::string, std::string> out;
    const auto* value = member(object, key);
    if (!value) return out;
    if (!value->is_object()) {
        return std::unexpected(decode_error(fmt::format("undecodable engine answer: {} is not an object", key)));
    }
    for (const auto& [name, entry] : value->items()) {
        // One entry of the wrong type, null included, fails the whole map; string_list treats its
        // entries the same way.
        if (!entry.is_string()) {
            return std::unexpected(
                decode_error(fmt::format("undecodable engine answer: {} entry {} is not a text", key, name)));
        }
        out.emplace(name, entry.get<std::string>());
    }
    return out;
}

EngineResult<std::vector<std::string>> string_list(const nlohmann::json& object, std::string_view key) {
    std::vector<std::string> out;
    const auto* value = member(object, key);
    if (!value) return out;
    if (!value->is_array()) {
        return std::unexpected(decode_error(fmt::format("undecodable engine answer: {} is not a list", key)));
    }
    for (const auto& entry : *value) {
        if (!entry.is_string()) {
            return std::unexpected(decode_error(fmt::format("undecodable engine answer: {} holds a non-text", key)));
        }
        out.push_back(entry.get<std::string>());
    }
    return out;
}

}  // namespace morvane::host_core::docker
