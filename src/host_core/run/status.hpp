#pragma once
// The daemon's report of one turn, written to status.json at the end of every turn and
// printed again by `status`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dpod_record/host.hpp"
#include "host_core/builder/status.hpp"
#include "host_core/docker/probe.hpp"
#include "host_core/files/read_file.hpp"
#include "host_core/plan/limits.hpp"
#include "host_core/plan/observed.hpp"
#include "host_core/services/backups.hpp"
#include "json_record/shape.hpp"
#include "schema_error/error_info.hpp"
#include "text/text.hpp"

// The status file's form of the Docker probe it embeds.
namespace morvane::host_core::docker {
constexpr auto json_shape(json_record::Of<DockerProbe>) {
    using R = DockerProbe;
    using json_record::field;
    return json_record::record<R>("DockerProbe",
        field("server_version", &R::server_version),
        field("api_version", &R::api_version),
        field("os", &R::os),
        field("cpu_millis", &R::cpu_millis).required(),
        field("mem_mib", &R::mem_mib).required());
}
}  // namespace morvane::host_core::docker


namespace morvane::host_core::run {

inline constexpr const char* DAEMON_VERSION = MORVANE_VERSION;

struct AssignmentStatus {
    std::string id;
    std::string environment_id;
    std::string instance_name;
    std::string desired;  // after the host's enabled switch
    std::int64_t generation = 0;
    bool agent_running = false;
    bool sidecar_running = false;
    std::string ai_dir;
    double cpus = 0;  // the agent's CPU cap; 0 without one
    std::uint64_t memory_mib = 0;  // the agent's memory cap; 0 without one

    bool operator==(const AssignmentStatus&) const = default;
};

struct HostStatus {
    std::string daemon_version;
    std::string name;
    std::optional<std::string> host_id;
    bool enabled = false;
    std::optional<docker::DockerProbe> docker;
    std::int64_t last_attempt_ms = 0;
    std::optional<std::int64_t> last_success_ms;
    std::optional<std::string> last_error;
    std::vector<AssignmentStatus> assignments;
    std::vector<std::string> rejected;
    std::vector<std::string> action_errors;
    std::vector<std::string> applying;
    std::uint32_t max_dpods = 0;
    double cpus_per_dpod = 0;
    std::uint64_t memory_mib_per_dpod = 0;
    std::string data_dir;
    std::uint64_t backup_interval_mins = 0;
    std::optional<std::string> backup_running;
    std::vector<services::BackupRecord> backups;
    std::optional<builder::BuilderStatus> builder;
    // Only in a record whose lists were cut to fit the file: how many entries of which
    // lists it leaves out ("left out to fit 16777216 bytes: 50000 of 100000 backups").
    std::optional<std::string> not_shown;

    bool operator==(const HostStatus&) const = default;
};

constexpr auto json_shape(json_record::Of<AssignmentStatus>) {
    using R = AssignmentStatus;
    using json_record::field;
    return json_record::record<R>("AssignmentStatus",
        field("id", &R::id),
        field("environment_id", &R::environment_id),
        field("instance_name", &R::instance_name),
        field("desired", &R::desired),
        field("generation", &R::generation),
        field("agent_running", &R::agent_running),
        field("sidecar_running", &R::sidecar_running),
        field("ai_dir", &R::ai_dir),
        field("cpus", &R::cpus),
        field("memory_mib", &R::memory_mib));
}

constexpr auto json_shape(json_record::Of<HostStatus>) {
    using R = HostStatus;
    using json_record::field;
    return json_record::record<R>("HostStatus",
        field("daemon_version", &R::daemon_version),
        field("name", &R::name),
        field("host_id", &R::host_id),
        field("enabled", &R::enabled),
        field("docker", &R::docker),
        field("last_attempt_ms", &R::last_attempt_ms),
        field("last_success_ms", &R::last_success_ms),
        field("last_error", &R::last_error),
        field("assignments", &R::assignments),
        field("rejected", &R::rejected),
        field("action_errors", &R::action_errors),
        field("applying", &R::applying),
        field("max_dpods", &R::max_dpods),
        field("cpus_per_dpod", &R::cpus_per_dpod),
        field("memory_mib_per_dpod", &R::memory_mib_per_dpod),
        field("data_dir", &R::data_dir),
        field("backup_interval_mins", &R::backup_interval_mins),
        field("backup_running", &R::backup_running),
        field("backups", &R::backups),
        field("builder", &R::builder),
        field("not_shown", &R::not_shown).skip_if_absent());
}

// One assignment's status from the assignment, the host limits and the containers seen.
AssignmentStatus assignment_status(const dpod_record::DpodHostAssignment& assignment,
                                   const plan::HostLimits& limits,
                                   const std::vector<plan::ObservedContainer>& containers);

// Sets whether the assignment's agent and sidecar run, from the containers seen.
void mark_running(AssignmentStatus& status, const std::vector<plan::ObservedContainer>& containers);

// The record as pretty JSON (no line break at the end).
Result<std::string> status_text(const HostStatus& status, std::string_view context);

// The status file's text: the record as pretty JSON within `limit` bytes, the size
// `read_status` takes. Every text is cut to `text_chars` characters followed by its
// length (text::excerpt). A record that still encodes larger keeps only the first
// entries of its lists of assignments, rejections, actions, action errors and backups,
// half as many each round until it fits; each list of texts then ends with
// "and {n} more not shown", and `not_shown` counts what each list left out. One that does not fit even with its lists emptied is made
// again with every text cut to half as many characters, down to none but its length.
// Failures: "encode host status", "host status does not fit in {limit} bytes".
Result<std::string> readable_status_text(const HostStatus& status, std::size_t limit = files::STATE_FILE_LIMIT,
                                         std::size_t text_chars = text::SHOWN_TEXT_CHARS);

// Replaces the status file through a fresh "json.tmp" sibling and a rename
// (files/replace_file.hpp), creating the directory first. Failures: "create {dir}",
// "encode host status", "write {tmp}", "replace {path}", "sync {dir}".
Status write_status(const std::filesystem::path& path, const HostStatus& status);

// Reads the status file as write_status leaves it (files/read_file.hpp): a link, FIFO or
// other non-regular file at its name, or one above the state-file limit, is not read, nor
// one that another user may have put there (files/state_dir.hpp).
// Failures: "read {path}", "decode host status".
Result<HostStatus> read_status(const std::filesystem::path& path);

}  // namespace morvane::host_core::run
