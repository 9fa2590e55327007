#pragma once
// The home builder's report of one supervisor turn: the `builder` member of status.json.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_record/shape.hpp"

namespace morvane::host_core::builder {

// The phases a turn reports.
inline constexpr std::string_view PHASE_WAITING_FOR_HEARTBEAT = "waiting_for_heartbeat";
inline constexpr std::string_view PHASE_NOT_ENABLED = "not_enabled";
inline constexpr std::string_view PHASE_PREPARING = "preparing";
inline constexpr std::string_view PHASE_CONNECTING = "connecting";
inline constexpr std::string_view PHASE_RUNNING = "running";
inline constexpr std::string_view PHASE_ERROR = "error";

struct BuilderStatus {
    std::string name;                  // "home-{slot}" of the running tunnel, else empty
    std::optional<std::uint16_t> slot;  // the running tunnel's slot
    std::string builder_id;            // "home-{host name}"
    std::string platform;              // "{os}-{arch}" of this build
    std::string phase;
    bool builder_running = false;
    bool tunnel_running = false;
    std::optional<std::string> binary_revision;  // the installed builder-loop's revision
    std::optional<std::string> last_error;
    std::string work_dir;

    bool operator==(const BuilderStatus&) const = default;
};

// Written with all ten keys in this order, absent values as null. Read back leniently:
// every key may be missing, unknown keys are skipped, a repeated key is an error.
constexpr auto json_shape(json_record::Of<BuilderStatus>) {
    using R = BuilderStatus;
    return json_record::record<R>("BuilderStatus",
        json_record::field("name", &R::name),
        json_record::field("slot", &R::slot),
        json_record::field("builder_id", &R::builder_id),
        json_record::field("platform", &R::platform),
        json_record::field("phase", &R::phase),
        json_record::field("builder_running", &R::builder_running),
        json_record::field("tunnel_running", &R::tunnel_running),
        json_record::field("binary_revision", &R::binary_revision),
        json_record::field("last_error", &R::last_error),
        json_record::field("work_dir", &R::work_dir));
}

// The operating system and processor of this build: "linux-x86_64", "macos-aarch64", ...
std::string build_platform();

}  // namespace morvane::host_core::builder
