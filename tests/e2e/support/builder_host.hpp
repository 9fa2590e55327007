#pragma once
// What the end-to-end tests of the home builder set and read around a running daemon: the
// control plane that enables its builder, the lines of its configuration file, its JSON
// log events, and the builder's part of the status file it writes each turn.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/control_plane.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::e2e {

// A control-plane stand-in (API key "e2e-key") whose host "mac-mini" of owner "owner-1"
// is sent the sample builder tunnel; null, with the calling test failed, when it does not
// start.
inline std::unique_ptr<control_plane::ControlPlane> builder_control_plane() {
    auto started = control_plane::ControlPlane::start({.api_key = "e2e-key"});
    if (!started) {
        ADD_FAILURE() << started.error().display();
        return nullptr;
    }
    dpod_record::DpodHost host;
    host.id = "host-e2e";
    host.owner_user_id = "owner-1";
    host.name = "mac-mini";
    (*started)->set_host(host);
    (*started)->set_builder_tunnel(morvane::host_core::builder::testing::sample_tunnel());
    return std::move(*started);
}

// Replaces the configuration line that starts with `starting` (after a line break) by
// `with`; fails the calling test when there is none.
inline void replace_line(std::string& text, std::string_view starting, const std::string& with) {
    const auto at = text.find(std::string("\n") + std::string(starting));
    ASSERT_NE(at, std::string::npos) << starting << " in\n" << text;
    const auto end = text.find('\n', at + 1);
    text.replace(at + 1, end - at - 1, with);
}

// The daemon's JSON log events, in order.
inline std::vector<nlohmann::json> log_events(const std::string& out) {
    std::vector<nlohmann::json> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        auto event = nlohmann::json::parse(line, nullptr, false);
        if (event.is_object()) found.push_back(std::move(event));
    }
    return found;
}

// The daemon's JSON log events with this message.
inline std::vector<nlohmann::json> events(const std::string& out, std::string_view message) {
    std::vector<nlohmann::json> found;
    for (auto& event : log_events(out)) {
        if (event.value("message", "") == message) found.push_back(std::move(event));
    }
    return found;
}

// The builder's part of the last status the daemon wrote in `host_dir`; null before there
// is one.
inline nlohmann::json builder_status(const std::filesystem::path& host_dir) {
    const auto text = morvane::host_core::builder::testing::read_file(host_dir / "status.json");
    const auto status = nlohmann::json::parse(text, nullptr, false);
    if (!status.is_object() || !status.contains("builder") || !status["builder"].is_object()) return nullptr;
    return status["builder"];
}

// Its phase; empty before there is one.
inline std::string builder_phase(const std::filesystem::path& host_dir) {
    const auto builder = builder_status(host_dir);
    return builder.is_object() ? builder.value("phase", "") : "";
}

// Its last error; empty while there is none.
inline std::string builder_error(const std::filesystem::path& host_dir) {
    const auto builder = builder_status(host_dir);
    return builder.is_object() && builder["last_error"].is_string() ? builder["last_error"].get<std::string>() : "";
}

}  // namespace morvane::e2e
